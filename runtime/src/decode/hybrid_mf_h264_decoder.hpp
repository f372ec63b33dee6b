#pragma once

#include "decode/hardware_decoder_layer.hpp"
#include "delivery/nv12_buffer_pool.hpp"
#include "decode/video_codec.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace relmux {

// Decodes on the hardware decoder layer while it works and falls back to the software decoder
// for good (until the next Configure) on the first hardware failure. Not thread-safe: one
// decoding thread calls everything.
class HybridMfH264Decoder final : public VideoDecoder {
public:
	using LayerFactory = std::function<std::unique_ptr<HardwareDecoderLayer>()>;

	static constexpr const char *kHardwareName = "VAAPI-H264";
	static constexpr const char *kSoftwareName = "FFmpeg-H264";
	static constexpr size_t kMaxPendingMetadata = 32;

	// software_decoder may be null; layer_factory makes one hardware pipeline per Configure.
	HybridMfH264Decoder(std::unique_ptr<VideoDecoder> software_decoder, LayerFactory layer_factory);
	~HybridMfH264Decoder() override;
	HybridMfH264Decoder(const HybridMfH264Decoder &) = delete;
	HybridMfH264Decoder &operator=(const HybridMfH264Decoder &) = delete;

	bool Configure(const Settings &settings) override;
	int32_t Decode(const EncodedImage &input, int64_t render_time_ms) override;
	int32_t Decode(const EncodedImage &input, bool missing_frames, int64_t render_time_ms) override;
	int32_t RegisterDecodeCompleteCallback(DecodedImageCallback *callback) override;
	int32_t Release() override;
	DecoderInfo GetDecoderInfo() const override;

	// 90 kHz RTP ticks to the layer's 100 ns sample time.
	static int64_t SampleTimeFor(uint32_t rtp_timestamp);

	// State of the hardware path, for tests.
	size_t PendingMetadataCount() const { return pending_metadata_.size(); }
	int32_t FrameWidth() const { return frame_width_; }
	int32_t FrameHeight() const { return frame_height_; }
	bool HardwareRunning() const { return transform_ != nullptr; }

private:
	friend struct HybridDecoderProbe; // tests reach the hardware steps one at a time

	struct PendingFrameMetadata {
		int64_t sample_time;
		uint32_t rtp_timestamp;
		int rotation;
		std::optional<ColorSpace> color_space;
	};

	int32_t DecodeWith(const EncodedImage &input, bool try_hardware, bool pass_missing, bool missing_frames,
			   int64_t render_time_ms);
	bool InitMediaFoundation();
	bool SelectNv12OutputType();
	int32_t DecodeWithMf(const EncodedImage &input);
	int32_t DrainMfOutput(const EncodedImage &input);
	void DeliverMfSample(HwOutputSample *sample, const EncodedImage &input);
	void ShutdownMediaFoundation();

	std::unique_ptr<VideoDecoder> software_decoder_;
	LayerFactory layer_factory_;
	DecodedImageCallback *decode_complete_callback_ = nullptr;
	Settings settings_;
	std::deque<PendingFrameMetadata> pending_metadata_;
	int32_t backlog_streak_ = 0;
	bool software_only_ = false;
	bool last_decode_hardware_ = false;

	bool mft_provides_samples_ = false;
	uint32_t output_buffer_size_ = 0;
	int32_t frame_width_ = 0;
	int32_t frame_height_ = 0;
	uint32_t staging_width_ = 0;
	uint32_t staging_height_ = 0;
	std::unique_ptr<HwStaging> staging_texture_;
	std::unique_ptr<HardwareDecoderLayer> transform_;
	Nv12BufferPool nv12_pool_;
};

} // namespace relmux
