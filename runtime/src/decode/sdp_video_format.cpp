/*
 * Maps an SDP H.264 profile-level-id to a profile by checking its first byte exactly and its
 * second byte, the constraint flags, under each pattern's mask; the table is scanned in order and
 * the first hit wins, while the third byte, the level, is never read.
 */
#include "decode/sdp_video_format.hpp"

#include <cstdlib>

namespace relmux {

namespace {

// Profile patterns of RFC 6184 section 8.1: profile_idc, then constraint-set bits with a mask.
struct ProfilePattern {
	unsigned profile_idc;
	unsigned mask;
	unsigned value;
	H264Profile profile;
};

constexpr ProfilePattern kPatterns[] = {
	{0x42, 0x4F, 0x40, H264Profile::kConstrainedBaseline}, // x1xx0000
	{0x4D, 0x8F, 0x80, H264Profile::kConstrainedBaseline}, // 1xxx0000
	{0x58, 0xCF, 0xC0, H264Profile::kConstrainedBaseline}, // 11xx0000
	{0x42, 0x4F, 0x00, H264Profile::kBaseline},            // x0xx0000
	{0x58, 0xCF, 0x80, H264Profile::kBaseline},            // 10xx0000
	{0x4D, 0xAF, 0x00, H264Profile::kMain},                // 0x0x0000
	{0x64, 0xFF, 0x00, H264Profile::kHigh},                // 00000000
	{0x64, 0xFF, 0x0C, H264Profile::kConstrainedHigh},     // 00001100
	{0xF4, 0xFF, 0x00, H264Profile::kPredictiveHigh444},   // 00000000
};

} // namespace

bool ParseH264Profile(const std::string &profile_level_id, H264Profile *out)
{
	if (profile_level_id.empty()) {
		*out = H264Profile::kConstrainedBaseline;
		return true;
	}
	if (profile_level_id.size() != 6)
		return false;
	char *end = nullptr;
	unsigned long value = std::strtoul(profile_level_id.c_str(), &end, 16);
	if (*end != '\0' || value == 0)
		return false;
	// For example, "42e01f" gives idc 0x42 and flags 0xE0; 0xE0 & 0x4F is 0x40, so it reads as
	// Constrained Baseline.
	unsigned idc = (value >> 16) & 0xFF;
	unsigned iop = (value >> 8) & 0xFF;
	for (const auto &p : kPatterns) {
		if (p.profile_idc == idc && (iop & p.mask) == p.value) {
			*out = p.profile;
			return true;
		}
	}
	// When no pattern matches, *out is left unchanged.
	return false;
}

} // namespace relmux
