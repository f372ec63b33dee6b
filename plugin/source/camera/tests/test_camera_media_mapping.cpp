// How a decoded frame record and an audio packet of the runtime become OBS's frame and audio:
// the record's own planes (no copy), the format, range and colour matrix, the speaker layout.
#include "obs_frame_mapping.hpp"

#include <media-io/video-io.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Expected {
	video_format format;
	video_range_type range;
	video_colorspace space;
};

} // namespace

TEST(CameraMediaMapping, VideoRecordsTable)
{
	// Only the addresses of these planes matter: the frame must point into the record, not at a
	// copy.
	static const uint8_t y[16] = {}, u[16] = {}, v[16] = {};
	struct Case {
		const char *name;
		// Raw runtime codes; by the cases, pixel format 1 is NV12 and 2 is I420, while matrix and
		// range 1 mean BT.709 limited and 2 mean BT.601 full.
		int32_t pixel_format, matrix, range;
		Expected expected;
	} cases[] = {
	    {"NV12, BT.601, full", 1, 2, 2, {VIDEO_FORMAT_NV12, VIDEO_RANGE_FULL, VIDEO_CS_601}},
	    {"NV12, BT.709, limited", 1, 1, 1, {VIDEO_FORMAT_NV12, VIDEO_RANGE_PARTIAL, VIDEO_CS_709}},
	    {"I420, BT.709, limited", 2, 1, 1, {VIDEO_FORMAT_I420, VIDEO_RANGE_PARTIAL, VIDEO_CS_709}},
	    {"I420, BT.601, full", 2, 2, 2, {VIDEO_FORMAT_I420, VIDEO_RANGE_FULL, VIDEO_CS_601}},
	    {"other matrix and range codes read as BT.709, limited", 2, 0, 0,
	     {VIDEO_FORMAT_I420, VIDEO_RANGE_PARTIAL, VIDEO_CS_709}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		relmux_video_frame_t record{};
		record.pixel_format = c.pixel_format;
		record.color_matrix = c.matrix;
		record.color_range = c.range;
		record.planes[0] = y;
		record.planes[1] = u;
		record.planes[2] = v;
		// Strides are wider than the width (1088 against 1080), so linesize is seen to come from
		// the stride.
		record.strides[0] = 1088;
		record.strides[1] = 544;
		record.strides[2] = 272;
		record.width = 1080;
		record.height = 1920;
		// A rotation of 90 still gives width 1080 and height 1920 with no flip: the mapping leaves
		// rotation to its caller.
		record.rotation = 90;
		record.timestamp_us = 123;

		obs_source_frame2 out;
		// Filling with 0xab makes any field the mapping forgets show up instead of passing as a
		// chance zero.
		std::memset(&out, 0xab, sizeof(out));
		ASSERT_TRUE(relmux::MapVideoFrame(record, &out));
		EXPECT_EQ(out.width, 1080u);
		EXPECT_EQ(out.height, 1920u);
		EXPECT_EQ(out.format, c.expected.format);
		EXPECT_EQ(out.range, c.expected.range);
		EXPECT_FALSE(out.flip);
		EXPECT_EQ(out.timestamp, 0u) << "the caller stamps it with the OBS clock";
		EXPECT_EQ(out.data[0], y);
		EXPECT_EQ(out.linesize[0], 1088u);
		EXPECT_EQ(out.data[1], u);
		EXPECT_EQ(out.linesize[1], 544u);
		// NV12 keeps its chroma in one interleaved plane, so the record's third plane must not
		// reach the frame.
		if (c.expected.format == VIDEO_FORMAT_I420) {
			EXPECT_EQ(out.data[2], v);
			EXPECT_EQ(out.linesize[2], 272u);
		} else {
			EXPECT_EQ(out.data[2], nullptr);
			EXPECT_EQ(out.linesize[2], 0u);
		}
		EXPECT_EQ(out.data[3], nullptr);

		float matrix[16];
		float range_min[3];
		float range_max[3];
		// The expected matrix and range bounds come from libobs itself for the expected space,
		// range and format, and are compared byte for byte.
		ASSERT_TRUE(video_format_get_parameters_for_format(c.expected.space, c.expected.range, c.expected.format,
								  matrix, range_min, range_max));
		EXPECT_EQ(std::memcmp(out.color_matrix, matrix, sizeof(matrix)), 0);
		EXPECT_EQ(std::memcmp(out.color_range_min, range_min, sizeof(range_min)), 0);
		EXPECT_EQ(std::memcmp(out.color_range_max, range_max, sizeof(range_max)), 0);
	}
}

TEST(CameraMediaMapping, AnUnknownPixelFormatIsNotOutput)
{
	static const uint8_t y[16] = {}, uv[16] = {};
	// Codes outside 1 and 2 are refused rather than read as some format.
	for (int32_t code : {0, 3, -1}) {
		relmux_video_frame_t record{};
		record.pixel_format = code;
		record.planes[0] = y;
		record.planes[1] = uv;
		record.strides[0] = record.strides[1] = 4;
		record.width = record.height = 4;
		// Only the result is checked; out may be left untouched.
		obs_source_frame2 out;
		EXPECT_FALSE(relmux::MapVideoFrame(record, &out)) << code;
	}
}

TEST(CameraMediaMapping, AudioPacketsTable)
{
	static const float left[480] = {}, right[480] = {}, third[480] = {};
	const float *stereo[3] = {left, right, third};
	// A second channel whose plane is null.
	const float *missing_right[2] = {left, nullptr};
	struct Case {
		const char *name;
		const float *const *planes;
		size_t channels;
		speaker_layout speakers;
		const float *second;
	} cases[] = {
	    {"mono", stereo, 1, SPEAKERS_MONO, nullptr},
	    {"stereo", stereo, 2, SPEAKERS_STEREO, right},
	    {"a third plane is left out", stereo, 3, SPEAKERS_STEREO, right},
	    {"two channels without a second plane", missing_right, 2, SPEAKERS_STEREO, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		obs_source_audio out;
		std::memset(&out, 0xab, sizeof(out));
		// 480 frames at 48000 Hz is 10 ms of audio.
		relmux::MapAudio(c.planes, c.channels, 480, 48000, &out);
		EXPECT_EQ(out.data[0], reinterpret_cast<const uint8_t *>(left));
		// Mono leaves the second slot null, and two channels pass the second plane as it is, null
		// included.
		EXPECT_EQ(out.data[1], reinterpret_cast<const uint8_t *>(c.second));
		// A third channel never reaches data[2]: three channels are output as stereo.
		EXPECT_EQ(out.data[2], nullptr);
		EXPECT_EQ(out.frames, 480u);
		EXPECT_EQ(out.speakers, c.speakers);
		EXPECT_EQ(out.format, AUDIO_FORMAT_FLOAT_PLANAR);
		EXPECT_EQ(out.samples_per_sec, 48000u);
		// As with video, the caller stamps the time.
		EXPECT_EQ(out.timestamp, 0u);
	}
}
