#pragma once

#include "decode/sdp_video_format.hpp"
#include "decode/video_codec.hpp"

#include <memory>

#include <vector>

namespace relmux {

// Says which H.264 streams the runtime decodes; the receive-only answer offers exactly these.
class HybridH264DecoderFactory {
public:
	HybridH264DecoderFactory() = default;
	~HybridH264DecoderFactory() = default;

	std::vector<SdpVideoFormat> GetSupportedFormats() const;
	CodecSupport QueryCodecSupport(const SdpVideoFormat &format, bool reference_scaling) const;
	// One decoder per H.264 receive stream: hardware (VA-API) first, FFmpeg in software behind it.
	// Null for any other codec.
	std::unique_ptr<VideoDecoder> Create(const SdpVideoFormat &format) const;

	static SdpVideoFormat MakeH264Format(const std::string &profile_level_id);
};

} // namespace relmux
