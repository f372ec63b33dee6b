/*
 * Checks the H.264 formats the hybrid factory advertises and which SDP formats it accepts. It
 * expects four profiles, each with packetization mode 1, level asymmetry allowed and its own
 * profile-level-id. Its support query accepts profiles up to main, ignores the case of the name
 * and rejects reference scaling.
 */
#include "decode/hybrid_h264_decoder_factory.hpp"

#include <gtest/gtest.h>

namespace relmux {
namespace {

TEST(CodecSupport, SupportedFormatsAreTheFourH264Profiles)
{
	HybridH264DecoderFactory factory;
	auto formats = factory.GetSupportedFormats();
	ASSERT_EQ(formats.size(), 4u);
	// Expected in this order.
	const char *ids[] = {"42e01f", "42001f", "4d002a", "4d001f"};
	for (size_t i = 0; i < formats.size(); ++i) {
		EXPECT_EQ(formats[i].name, "H264");
		EXPECT_EQ(formats[i].parameters.size(), 3u);
		EXPECT_EQ(formats[i].parameters.at("packetization-mode"), "1");
		EXPECT_EQ(formats[i].parameters.at("level-asymmetry-allowed"), "1");
		EXPECT_EQ(formats[i].parameters.at("profile-level-id"), ids[i]);
	}
}

TEST(CodecSupport, ProfilesUpToMainAreSupported)
{
	struct Case {
		const char *name;
		const char *profile_level_id; // nullptr: parameter absent
		bool reference_scaling;
		bool supported;
	};
	const Case cases[] = {
		{"H264", "42e01f", false, true},  // constrained baseline
		{"h264", "42001f", false, true},  // baseline, name case ignored
		{"H264", "4d001f", false, true},  // main
		{"H264", "4d402a", false, true},  // main with constraint bits
		{"H264", nullptr, false, true},   // absent reads as constrained baseline
		{"H264", "zzzzzz", false, true},  // unparsable passes
		{"H264", "640c1f", false, false}, // constrained high
		{"H264", "64001f", false, false}, // high
		{"H264", "f4001f", false, false}, // predictive high 4:4:4
		{"H264", "42e01f", true, false},  // reference scaling
		{"VP8", nullptr, false, false},
	};
	HybridH264DecoderFactory factory;
	for (const auto &c : cases) {
		SdpVideoFormat format{c.name, {}};
		if (c.profile_level_id)
			format.parameters["profile-level-id"] = c.profile_level_id;
		// Reference scaling alone turns down an otherwise supported format.
		auto support = factory.QueryCodecSupport(format, c.reference_scaling);
		EXPECT_EQ(support.is_supported, c.supported) << c.name << " " << (c.profile_level_id ? c.profile_level_id : "-");
		// Power efficiency is reported exactly when the format is supported.
		EXPECT_EQ(support.is_power_efficient, c.supported);
	}
}

} // namespace
} // namespace relmux
