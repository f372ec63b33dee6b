#pragma once

#include <map>
#include <string>
#include <vector>

namespace relmux {

// A video codec as named in SDP: encoding name plus its fmtp parameters.
struct SdpVideoFormat {
	std::string name;
	std::map<std::string, std::string> parameters;

	bool operator==(const SdpVideoFormat &other) const = default;
};

struct CodecSupport {
	bool is_supported = false;
	bool is_power_efficient = false;
};

// H.264 profiles that matter for deciding what we can decode.
enum class H264Profile {
	kConstrainedBaseline,
	kBaseline,
	kMain,
	kConstrainedHigh,
	kHigh,
	kPredictiveHigh444,
};

// Parses a profile-level-id; an absent value reads as Constrained Baseline, an unknown one as nothing.
bool ParseH264Profile(const std::string &profile_level_id, H264Profile *out);

} // namespace relmux
