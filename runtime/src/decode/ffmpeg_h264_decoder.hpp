#pragma once

#include "decode/video_codec.hpp"

#include <memory>
#include <vector>

struct AVCodecContext;
struct AVPacket;

namespace relmux {

// Software H.264 on libavcodec, tuned for latency: one thread, no frame reordering delay.
// Frames are I420 views of the decoder's own pictures, held by reference without a copy.
class FfmpegH264Decoder final : public VideoDecoder {
public:
	FfmpegH264Decoder();
	~FfmpegH264Decoder() override;
	FfmpegH264Decoder(const FfmpegH264Decoder &) = delete;
	FfmpegH264Decoder &operator=(const FfmpegH264Decoder &) = delete;

	bool Configure(const Settings &settings) override;
	int32_t Decode(const EncodedImage &input, int64_t render_time_ms) override;
	int32_t RegisterDecodeCompleteCallback(DecodedImageCallback *callback) override;
	int32_t Release() override;
	DecoderInfo GetDecoderInfo() const override;

	struct FramePool;

private:
	AVCodecContext *context_ = nullptr;
	AVPacket *packet_ = nullptr;
	std::vector<uint8_t> input_; // the access unit plus the zeroed padding libavcodec reads past its end
	std::shared_ptr<FramePool> frames_;
	DecodedImageCallback *callback_ = nullptr;
};

} // namespace relmux
