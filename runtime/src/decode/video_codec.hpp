#pragma once

// The decoder interface that the receive side drives: one encoded access unit in, decoded
// frames out through a callback on the same thread.

#include "delivery/video_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace relmux {

constexpr int32_t kVideoCodecOk = 0;
constexpr int32_t kVideoCodecError = -1;
constexpr int32_t kVideoCodecErrParameter = -4;
constexpr int32_t kVideoCodecUninitialized = -7;

// One H.264 access unit in Annex B form, borrowed for the duration of a Decode call.
struct EncodedImage {
	const uint8_t *data = nullptr;
	size_t size = 0;
	uint32_t rtp_timestamp = 0;
	int rotation = 0;
	std::optional<ColorSpace> color_space;
};

class DecodedImageCallback {
public:
	virtual ~DecodedImageCallback() = default;
	// Runs synchronously inside Decode; the frame's buffer may be kept by taking a reference.
	virtual void Decoded(VideoFrame &frame) = 0;
};

class VideoDecoder {
public:
	struct Settings {
		int32_t max_render_width = 0;
		int32_t max_render_height = 0;
		int32_t number_of_cores = 1;
	};
	struct DecoderInfo {
		std::string implementation_name;
		bool is_hardware_accelerated = false;
	};

	virtual ~VideoDecoder() = default;
	virtual bool Configure(const Settings &settings) = 0;
	virtual int32_t Decode(const EncodedImage &input, int64_t render_time_ms) = 0;
	virtual int32_t Decode(const EncodedImage &input, bool missing_frames, int64_t render_time_ms)
	{
		(void)missing_frames;
		return Decode(input, render_time_ms);
	}
	virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback *callback) = 0;
	virtual int32_t Release() = 0;
	virtual DecoderInfo GetDecoderInfo() const = 0;
};

} // namespace relmux
