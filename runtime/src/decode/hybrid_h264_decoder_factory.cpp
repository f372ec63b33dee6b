/*
 * Describes the H.264 streams the runtime receives and builds a decoder for them.
 * GetSupportedFormats lists four fixed profile-level-ids, all with packetization mode 1.
 * QueryCodecSupport accepts H.264 unless reference scaling is requested or the profile parses as a
 * High variant. Create puts an FFmpeg software decoder and the VA-API layer factory behind one
 * hybrid decoder.
 */
#include "decode/hybrid_h264_decoder_factory.hpp"

#include "decode/ffmpeg_h264_decoder.hpp"
#include "decode/hardware_decoder_layer.hpp"
#include "decode/hybrid_mf_h264_decoder.hpp"

#include <strings.h>

namespace relmux {

SdpVideoFormat HybridH264DecoderFactory::MakeH264Format(const std::string &profile_level_id)
{
	return SdpVideoFormat{
	    "H264",
	    {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", profile_level_id}}};
}

std::vector<SdpVideoFormat> HybridH264DecoderFactory::GetSupportedFormats() const
{
	// The software decoder has no list of its own to report, so these four always stand.
	return {MakeH264Format("42e01f"), MakeH264Format("42001f"), MakeH264Format("4d002a"), MakeH264Format("4d001f")};
}

CodecSupport HybridH264DecoderFactory::QueryCodecSupport(const SdpVideoFormat &format, bool reference_scaling) const
{
	CodecSupport unsupported;
	// Codec names are compared case-insensitively.
	if (strcasecmp(format.name.c_str(), "H264") != 0 || reference_scaling)
		return unsupported;
	auto it = format.parameters.find("profile-level-id");
	H264Profile profile;
	// A missing or unparsable profile-level-id still counts as supported; only the three High
	// profiles that parse are rejected.
	if (it != format.parameters.end() && ParseH264Profile(it->second, &profile)) {
		if (profile == H264Profile::kConstrainedHigh || profile == H264Profile::kHigh ||
		    profile == H264Profile::kPredictiveHigh444)
			return unsupported;
	}
	return CodecSupport{true, true};
}

std::unique_ptr<VideoDecoder> HybridH264DecoderFactory::Create(const SdpVideoFormat &format) const
{
	if (strcasecmp(format.name.c_str(), "H264") != 0)
		return nullptr;
	// Passes the factory function rather than a layer; the hybrid decoder calls it to build a
	// fresh layer on each Configure.
	return std::make_unique<HybridMfH264Decoder>(std::make_unique<FfmpegH264Decoder>(), MakeVaapiDecoderLayer);
}

} // namespace relmux
