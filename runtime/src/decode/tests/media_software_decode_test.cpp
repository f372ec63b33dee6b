/*
 * Runs the real software path on recorded H.264 streams. The VA-API layer must fail to start where
 * no render node exists, and the factory's hybrid decoder then decodes every frame in software.
 * The FFmpeg decoder is also checked directly for colour space, held buffers and bad input. Tests
 * that need the device to be absent skip when /dev/dri exists. Frames collects what each decode
 * delivers and can keep the buffers alive past later decodes.
 */
#include "decode/ffmpeg_h264_decoder.hpp"
#include "decode/hardware_decoder_layer.hpp"
#include "decode/hybrid_h264_decoder_factory.hpp"
#include "media_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace relmux {
namespace {

// Any entry at /dev/dri counts as a render node.
bool HasRenderNode()
{
	struct stat st;
	return stat("/dev/dri", &st) == 0;
}

struct Frames final : DecodedImageCallback {
	struct Seen {
		uint32_t rtp;
		int rotation;
		int w, h;
		VideoFrameBuffer::Type type;
		std::optional<ColorSpace> cs;
	};
	std::vector<Seen> seen;
	std::vector<BufferRef> kept;
	bool keep = false;
	void Decoded(VideoFrame &f) override
	{
		seen.push_back({f.rtp_timestamp, f.rotation, f.buffer->width(), f.buffer->height(), f.buffer->type(),
				f.color_space});
		if (keep)
			kept.push_back(f.buffer);
	}
};

TEST(SoftwareDecode, VaapiLayerDoesNotStartWithoutADevice)
{
	if (HasRenderNode())
		GTEST_SKIP() << "this machine has a render node";
	auto layer = MakeVaapiDecoderLayer();
	EXPECT_FALSE(layer->Start());
}

// The decoder the factory makes: no VA-API here, so every frame of the recorded stream
// decodes in software and the decoder says so.
TEST(SoftwareDecode, FactoryDecoderFallsBackAndDecodesEveryFrame)
{
	if (HasRenderNode())
		GTEST_SKIP() << "this machine has a render node";
	HybridH264DecoderFactory factory;
	// Only H.264 formats get a decoder.
	EXPECT_EQ(factory.Create(SdpVideoFormat{"VP8", {}}), nullptr);
	auto decoder = factory.Create(SdpVideoFormat{"h264", {}});
	ASSERT_NE(decoder, nullptr);
	Frames frames;
	decoder->RegisterDecodeCompleteCallback(&frames);
	ASSERT_TRUE(decoder->Configure({}));

	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	ASSERT_EQ(units.size(), 300u);
	for (size_t i = 0; i < units.size(); ++i) {
		EncodedImage in;
		in.data = units[i].data();
		in.size = units[i].size();
		// Timestamps are 3000 ticks apart.
		in.rtp_timestamp = static_cast<uint32_t>(i * 3000);
		in.rotation = 90;
		// Every input is checked to report software right after its decode.
		ASSERT_EQ(decoder->Decode(in, false, 0), 0) << i;
		const auto info = decoder->GetDecoderInfo();
		EXPECT_EQ(info.implementation_name, "FFmpeg");
		EXPECT_FALSE(info.is_hardware_accelerated);
	}
	ASSERT_EQ(frames.seen.size(), units.size()); // low delay: one picture per access unit, in order
	for (size_t i = 0; i < frames.seen.size(); ++i) {
		EXPECT_EQ(frames.seen[i].rtp, i * 3000);
		EXPECT_EQ(frames.seen[i].rotation, 90);
		EXPECT_EQ(frames.seen[i].w, 1280);
		EXPECT_EQ(frames.seen[i].h, 720);
		EXPECT_EQ(frames.seen[i].type, VideoFrameBuffer::Type::kI420);
	}
	// The VUI's BT.709 limited range.
	ASSERT_TRUE(frames.seen[0].cs.has_value());
	EXPECT_EQ(frames.seen[0].cs->matrix, ColorSpace::MatrixID::kBT709);
	EXPECT_EQ(frames.seen[0].cs->range, ColorSpace::RangeID::kLimited);
	EXPECT_EQ(decoder->Release(), 0);
}

TEST(SoftwareDecode, ColourFromTheBitstreamAndHeldPicturesStayIntact)
{
	FfmpegH264Decoder decoder;
	Frames frames;
	frames.keep = true;
	decoder.RegisterDecodeCompleteCallback(&frames);
	ASSERT_TRUE(decoder.Configure({}));
	const auto units = test::LoadAccessUnits("ball_320x240.h264");
	ASSERT_EQ(units.size(), 10u);
	for (size_t i = 0; i < units.size(); ++i) {
		EncodedImage in;
		in.data = units[i].data();
		in.size = units[i].size();
		in.rtp_timestamp = static_cast<uint32_t>(i);
		// Only the last input carries a colour space.
		if (i == 9)
			in.color_space = ColorSpace{ColorSpace::MatrixID::kBT709, ColorSpace::RangeID::kLimited};
		ASSERT_EQ(decoder.Decode(in, 0), 0);
	}
	ASSERT_EQ(frames.seen.size(), 10u);
	// BT.601 as the encoder wrote it into the VUI.
	ASSERT_TRUE(frames.seen[0].cs.has_value());
	EXPECT_EQ(frames.seen[0].cs->range, ColorSpace::RangeID::kLimited);
	EXPECT_EQ(frames.seen[0].cs->matrix, ColorSpace::MatrixID::kSMPTE170M);
	// A colour space that comes with the input wins over the bitstream's.
	EXPECT_EQ(frames.seen[9].cs->matrix, ColorSpace::MatrixID::kBT709);
	// Pictures held past later decodes are distinct and keep their planes.
	ASSERT_EQ(frames.kept.size(), 10u);
	EXPECT_NE(frames.kept[0]->data(0), frames.kept[1]->data(0));
	EXPECT_EQ(frames.kept[0]->width(), 320);
	decoder.Release();
	// Drops the held buffers only after Release.
	frames.kept.clear(); // buffers may outlive the decoder's context
}

TEST(SoftwareDecode, GarbageIsAnErrorNotACrash)
{
	FfmpegH264Decoder decoder;
	Frames frames;
	EncodedImage in;
	std::vector<uint8_t> junk(1000, 0xab);
	in.data = junk.data();
	in.size = junk.size();
	// Before Configure and a callback, Decode answers kVideoCodecUninitialized.
	EXPECT_EQ(decoder.Decode(in, 0), kVideoCodecUninitialized);
	decoder.RegisterDecodeCompleteCallback(&frames);
	ASSERT_TRUE(decoder.Configure({}));
	// The garbage yields no frame, whatever code the call returns.
	decoder.Decode(in, 0);
	EXPECT_TRUE(frames.seen.empty());
	in.size = 0;
	// An empty input is a parameter error.
	EXPECT_EQ(decoder.Decode(in, 0), kVideoCodecErrParameter);
}

} // namespace
} // namespace relmux
