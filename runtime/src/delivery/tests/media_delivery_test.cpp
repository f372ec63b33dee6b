/*
 * Tests MediaDelivery by feeding it decoded frames and interleaved S16 audio and capturing what
 * reaches its C callbacks in a Captured record. Frames come from PatternFrame, whose known luma
 * lets the rotation tests check every sampled pixel against Turned. The tables cover rotation,
 * plane layout and strides, colour codes, timestamp clamping, guards after MarkDestroyed, audio
 * format checks and quarter-turn rounding. Each case builds its own Captured and MediaDelivery, so
 * no state carries over between cases.
 */
#include "delivery/media_delivery.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace relmux {
namespace {

// Holds only the most recent video frame and audio block, plus counters of how many were
// delivered.
struct Captured {
	int calls = 0;
	relmux_video_frame_t frame = {};
	std::vector<uint8_t> y, u, v; // copies of the delivered planes (tightly packed rows)
	int audio_calls = 0;
	size_t channels = 0;
	size_t frames = 0;
	int32_t sample_rate = 0;
	bool right_null = false;
	std::vector<float> left, right;
	int32_t size_w = 0, size_h = 0;
};

// Copies w bytes from each of h rows and drops the stride padding, so callers can index the copy
// as row * w + x. A null plane leaves out empty.
void CopyPlane(std::vector<uint8_t> &out, const uint8_t *p, int stride, int w, int h)
{
	out.clear();
	if (!p)
		return;
	for (int r = 0; r < h; ++r)
		out.insert(out.end(), p + static_cast<size_t>(r) * stride, p + static_cast<size_t>(r) * stride + w);
}

void OnVideo(void *user, const relmux_video_frame_t *f)
{
	auto *c = static_cast<Captured *>(user);
	++c->calls;
	c->frame = *f;
	// Chroma sizes round up, so a 641 x 361 frame has 321 x 181 chroma samples.
	const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
	CopyPlane(c->y, f->planes[0], f->strides[0], f->width, f->height);
	// Only format 2 has separate U and V planes; for format 1 only luma is copied.
	if (f->pixel_format == 2) {
		CopyPlane(c->u, f->planes[1], f->strides[1], cw, ch);
		CopyPlane(c->v, f->planes[2], f->strides[2], cw, ch);
	}
}

void OnAudio(void *user, const float *const *planes, size_t channels, size_t frames, int32_t rate)
{
	auto *c = static_cast<Captured *>(user);
	++c->audio_calls;
	c->channels = channels;
	c->frames = frames;
	c->sample_rate = rate;
	c->left.assign(planes[0], planes[0] + frames);
	// A mono block arrives with a null second plane, which the audio table checks as right_null.
	c->right_null = planes[1] == nullptr;
	if (planes[1])
		c->right.assign(planes[1], planes[1] + frames);
}

MediaDelivery MakeDelivery(Captured &c)
{
	MediaDelivery::Callbacks cb;
	cb.on_video_frame = OnVideo;
	cb.on_audio = OnAudio;
	cb.user_data = &c;
	// The lambda holds c by reference, so the Captured must outlive the returned delivery.
	cb.set_video_size = [&c](int32_t w, int32_t h) {
		c.size_w = w;
		c.size_h = h;
	};
	return MediaDelivery(cb);
}

// A frame whose luma sample at (x, y) is (x + 3 y) & 0xff, so a turn can be checked pixel by pixel.
VideoFrame PatternFrame(VideoFrameBuffer::Type type, int w, int h, int rotation = 0)
{
	// Both kinds of buffer share the luma pattern; chroma U is x + r and V is 200 - x, laid out
	// interleaved for NV12 and as two planes for I420.
	BufferRef buffer = type == VideoFrameBuffer::Type::kNV12 ? MakeNv12Buffer(w, h) : MakeI420Buffer(w, h);
	uint8_t *y = MutablePlane(buffer, 0);
	for (int r = 0; r < h; ++r)
		for (int x = 0; x < w; ++x)
			y[r * buffer->stride(0) + x] = static_cast<uint8_t>((x + 3 * r) & 0xff);
	const int cw = (w + 1) / 2, ch = (h + 1) / 2;
	if (type == VideoFrameBuffer::Type::kNV12) {
		uint8_t *uv = MutablePlane(buffer, 1);
		for (int r = 0; r < ch; ++r)
			for (int x = 0; x < cw; ++x) {
				uv[r * buffer->stride(1) + 2 * x] = static_cast<uint8_t>(x + r);
				uv[r * buffer->stride(1) + 2 * x + 1] = static_cast<uint8_t>(200 - x);
			}
	} else {
		for (int r = 0; r < ch; ++r)
			for (int x = 0; x < cw; ++x) {
				MutablePlane(buffer, 1)[r * buffer->stride(1) + x] = static_cast<uint8_t>(x + r);
				MutablePlane(buffer, 2)[r * buffer->stride(2) + x] = static_cast<uint8_t>(200 - x);
			}
	}
	VideoFrame frame;
	frame.buffer = buffer;
	frame.rotation = rotation;
	frame.timestamp_us = 1234;
	return frame;
}

// Where source pixel (x, y) of a w x h picture lands after a clockwise turn.
void Turned(int angle, int w, int h, int x, int y, int *ox, int *oy)
{
	switch (angle) {
	case 90:
		*ox = h - 1 - y;
		*oy = x;
		break;
	case 180:
		*ox = w - 1 - x;
		*oy = h - 1 - y;
		break;
	case 270:
		*ox = y;
		*oy = w - 1 - x;
		break;
	default:
		*ox = x;
		*oy = y;
	}
}

TEST(MediaDelivery, RotationTable)
{
	using T = VideoFrameBuffer::Type;
	struct Case {
		const char *what;
		T type;
		int w, h;
		int frame_rotation, manual;
		int pixel_format, out_w, out_h;
		int strides[3];
		int turn; // the turn actually applied
	};
	// In the third case, 90 + 270 adds up to a full turn, so the NV12 frame passes through
	// unturned. Each case that does turn comes out as I420 (format 2) with tightly packed strides,
	// for example 720, 360, 360 for a 1280 x 720 frame turned 90.
	const Case cases[] = {
	    {"NV12 unturned passes through", T::kNV12, 1280, 720, 0, 0, 1, 1280, 720, {1280, 1280, 0}, 0},
	    {"NV12 manual 90", T::kNV12, 1280, 720, 0, 90, 2, 720, 1280, {720, 360, 360}, 90},
	    {"frame 90 + manual 270 is unturned", T::kNV12, 1280, 720, 90, 270, 1, 1280, 720, {1280, 1280, 0}, 0},
	    {"odd I420 by 180", T::kI420, 641, 361, 0, 180, 2, 641, 361, {641, 321, 321}, 180},
	    {"I420 unturned passes through", T::kI420, 640, 360, 0, 0, 2, 640, 360, {640, 320, 320}, 0},
	    {"I420 frame 270", T::kI420, 640, 360, 270, 0, 2, 360, 640, {360, 180, 180}, 270},
	    {"NV12 frame 90 + manual 90 is 180", T::kNV12, 64, 32, 90, 90, 2, 64, 32, {64, 32, 32}, 180},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Captured cap;
		MediaDelivery delivery = MakeDelivery(cap);
		delivery.SetManualRotation(c.manual);
		VideoFrame frame = PatternFrame(c.type, c.w, c.h, c.frame_rotation);
		delivery.OnFrame(frame);
		ASSERT_EQ(cap.calls, 1);
		EXPECT_EQ(cap.frame.pixel_format, c.pixel_format);
		EXPECT_EQ(cap.frame.width, c.out_w);
		EXPECT_EQ(cap.frame.height, c.out_h);
		EXPECT_EQ(cap.frame.strides[0], c.strides[0]);
		EXPECT_EQ(cap.frame.strides[1], c.strides[1]);
		EXPECT_EQ(cap.frame.strides[2], c.strides[2]);
		// The reported rotation is the frame's own value, not the turn that was applied.
		EXPECT_EQ(cap.frame.rotation, c.frame_rotation);
		EXPECT_EQ(cap.size_w, c.out_w);
		EXPECT_EQ(cap.size_h, c.out_h);
		if (c.turn == 0) {
			// No copy: the decoder's own planes.
			EXPECT_EQ(cap.frame.planes[0], frame.buffer->data(0));
			EXPECT_EQ(cap.frame.planes[1], frame.buffer->data(1));
		}
		if (c.pixel_format == 1) {
			EXPECT_EQ(cap.frame.planes[2], nullptr);
		}
		// Luma lands where the turn puts it.
		for (int y = 0; y < c.h; y += 7)
			for (int x = 0; x < c.w; x += 5) {
				int ox, oy;
				Turned(c.turn, c.w, c.h, x, y, &ox, &oy);
				// cap.y is tightly packed, so out_w is its row stride. With manual 90 on 1280 x
				// 720, source (5, 7) lands at (712, 5) and must hold 5 + 21 = 26.
				ASSERT_EQ(cap.y[static_cast<size_t>(oy) * c.out_w + ox], (x + 3 * y) & 0xff)
				    << x << "," << y;
			}
		if (c.pixel_format == 2) {
			const size_t chroma = static_cast<size_t>((c.out_w + 1) / 2) * ((c.out_h + 1) / 2);
			EXPECT_EQ(cap.u.size(), chroma);
			EXPECT_EQ(cap.v.size(), chroma);
		}
	}
}

TEST(MediaDelivery, OddChromaPlanesAre321By181)
{
	Captured cap;
	MediaDelivery delivery = MakeDelivery(cap);
	delivery.SetManualRotation(180);
	delivery.OnFrame(PatternFrame(VideoFrameBuffer::Type::kI420, 641, 361));
	ASSERT_EQ(cap.calls, 1);
	// 641 and 361 round up to 321 and 181 chroma samples.
	EXPECT_EQ(cap.u.size(), 321u * 181u);
	// The last chroma sample of a 180 turn is the first of the source.
	EXPECT_EQ(cap.u.back(), 0);
	EXPECT_EQ(cap.v.back(), 200);
}

TEST(MediaDelivery, ColourCodeTable)
{
	using M = ColorSpace::MatrixID;
	using R = ColorSpace::RangeID;
	struct Case {
		const char *what;
		std::optional<ColorSpace> cs;
		int matrix, range;
	};
	// Read from the table: only SMPTE 170M and BT.470BG give matrix code 2, and every other
	// matrix, or no colour space at all, gives 1. Only kFull gives range 2; limited, invalid and
	// derived ranges give 1.
	const Case cases[] = {
	    {"no colour space", std::nullopt, 1, 1},
	    {"full-range SMPTE 170M", ColorSpace{M::kSMPTE170M, R::kFull}, 2, 2},
	    {"limited BT.470BG", ColorSpace{M::kBT470BG, R::kLimited}, 2, 1},
	    {"BT.709 full", ColorSpace{M::kBT709, R::kFull}, 1, 2},
	    {"unspecified, invalid range", ColorSpace{M::kUnspecified, R::kInvalid}, 1, 1},
	    {"BT.2020 derived range", ColorSpace{M::kBT2020_NCL, R::kDerived}, 1, 1},
	    {"SMPTE 240M limited", ColorSpace{M::kSMPTE240M, R::kLimited}, 1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Captured cap;
		MediaDelivery delivery = MakeDelivery(cap);
		VideoFrame frame = PatternFrame(VideoFrameBuffer::Type::kNV12, 16, 16);
		frame.color_space = c.cs;
		delivery.OnFrame(frame);
		ASSERT_EQ(cap.calls, 1);
		EXPECT_EQ(cap.frame.color_matrix, c.matrix);
		EXPECT_EQ(cap.frame.color_range, c.range);
	}
}

TEST(MediaDelivery, TimestampsAndGuards)
{
	Captured cap;
	MediaDelivery delivery = MakeDelivery(cap);
	VideoFrame frame = PatternFrame(VideoFrameBuffer::Type::kNV12, 16, 16);
	// A negative display time is expected to come out clamped to 0.
	frame.timestamp_us = -5;
	delivery.OnFrame(frame);
	EXPECT_EQ(cap.frame.timestamp_us, 0);
	frame.timestamp_us = 987654321;
	delivery.OnFrame(frame);
	EXPECT_EQ(cap.frame.timestamp_us, 987654321);

	VideoFrame empty;
	// A frame without a buffer is dropped, so the call count stays at 2.
	delivery.OnFrame(empty);
	EXPECT_EQ(cap.calls, 2);

	// Once marked destroyed, neither video nor audio reaches the callbacks.
	delivery.MarkDestroyed();
	delivery.OnFrame(frame);
	int16_t pcm[4] = {1, 2, 3, 4};
	delivery.OnData(pcm, 16, 48000, 2, 2);
	EXPECT_EQ(cap.calls, 2);
	EXPECT_EQ(cap.audio_calls, 0);

	// Without callbacks, the only check is that these calls return without crashing.
	MediaDelivery silent(MediaDelivery::Callbacks{});
	silent.OnFrame(frame); // no callbacks: nothing happens
	silent.OnData(pcm, 16, 48000, 2, 2);
}

TEST(MediaDelivery, AudioConversionTable)
{
	struct Case {
		const char *what;
		std::vector<int16_t> samples;
		int bits;
		size_t channels, frames;
		bool delivered;
		size_t out_channels;
		std::vector<float> left, right;
	};
	// Samples are scaled by 1 / 32768, so -32768 becomes -1.0 and 16384 becomes 0.5, while 32767
	// stays just below 1.0. With six interleaved channels, frame 0 is 100..600 and frame 1 is
	// -100..-600; only channels 0 and 1 are kept, giving left {100, -100} and right {200, -200}.
	// Bit depths other than 16, zero channels and zero frames are all expected to deliver nothing.
	const Case cases[] = {
	    {"stereo", {-32768, 32767, 16384, -16384}, 16, 2, 2, true, 2, {-1.0f, 0.5f}, {32767 / 32768.0f, -0.5f}},
	    {"mono stays mono", {0, -32768, 8192}, 16, 1, 3, true, 1, {0.0f, -1.0f, 0.25f}, {}},
	    {"six channels: first two",
	     {100, 200, 300, 400, 500, 600, -100, -200, -300, -400, -500, -600},
	     16,
	     6,
	     2,
	     true,
	     2,
	     {100 / 32768.0f, -100 / 32768.0f},
	     {200 / 32768.0f, -200 / 32768.0f}},
	    {"8-bit input", {1, 2}, 8, 2, 1, false, 0, {}, {}},
	    {"32-bit input", {1, 2, 3, 4}, 32, 2, 1, false, 0, {}, {}},
	    {"zero channels", {1, 2}, 16, 0, 1, false, 0, {}, {}},
	    {"zero frames", {1, 2}, 16, 2, 0, false, 0, {}, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Captured cap;
		MediaDelivery delivery = MakeDelivery(cap);
		delivery.OnData(c.samples.data(), c.bits, 48000, c.channels, c.frames);
		if (!c.delivered) {
			EXPECT_EQ(cap.audio_calls, 0);
			continue;
		}
		ASSERT_EQ(cap.audio_calls, 1);
		EXPECT_EQ(cap.channels, c.out_channels);
		EXPECT_EQ(cap.frames, c.frames);
		EXPECT_EQ(cap.sample_rate, 48000);
		EXPECT_EQ(cap.left, c.left);
		EXPECT_EQ(cap.right_null, c.out_channels == 1);
		if (c.out_channels == 2) {
			EXPECT_EQ(cap.right, c.right);
		}
	}
	Captured cap;
	MediaDelivery delivery = MakeDelivery(cap);
	// Null sample data with a valid format must also deliver nothing.
	delivery.OnData(static_cast<const void *>(nullptr), 16, 48000, 2, 480);
	EXPECT_EQ(cap.audio_calls, 0);
}

TEST(MediaDelivery, QuarterTurnRounding)
{
	// Angles go to the nearest multiple of 90, and a tie goes upward: 45 gives 90, while -45 gives
	// 0. Results wrap into 0..270, so -90 gives 270 and 405 gives 90.
	const std::pair<int, int> cases[] = {{44, 0},    {45, 90},  {135, 180}, {315, 0},  {-45, 0},
					     {-90, 270}, {405, 90}, {360, 0},   {-720, 0}, {269, 270}};
	for (auto [in, out] : cases)
		EXPECT_EQ(NormalizeQuarterTurns(in), out) << in;
}

} // namespace
} // namespace relmux
