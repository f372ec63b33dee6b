// Decoded frames and audio through the C interface, from a webrtcbin sender over loopback.
#include "media_peer_util.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace peertest;

namespace {

struct Media : CallbackRecorder {
	struct Frame {
		int32_t format, w, h, strides[3], rotation, matrix, range;
		bool third_plane;
		int64_t timestamp_us;
	};
	std::vector<Frame> frames;
	size_t audio_blocks = 0;
	size_t bad_blocks = 0;
	float peak = 0;

	static void OnVideo(void *user, const relmux_video_frame_t *f)
	{
		auto *self = static_cast<Media *>(user);
		self->Called();
		std::lock_guard<std::mutex> lock(self->mutex);
		self->frames.push_back({f->pixel_format,
					f->width,
					f->height,
					{f->strides[0], f->strides[1], f->strides[2]},
					f->rotation,
					f->color_matrix,
					f->color_range,
					f->planes[2] != nullptr,
					f->timestamp_us});
	}
	static void OnAudio(void *user, const float *const *planes, size_t channels, size_t frames, int32_t rate)
	{
		auto *self = static_cast<Media *>(user);
		self->Called();
		std::lock_guard<std::mutex> lock(self->mutex);
		++self->audio_blocks;
		if (channels != 2 || frames != 480 || rate != 48000 || !planes[1])
			++self->bad_blocks;
		for (size_t i = 0; i < frames; ++i)
			self->peak = std::max(self->peak, std::fabs(planes[0][i]));
	}
	size_t FrameCount()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return frames.size();
	}
};

constexpr int kWaitMs = 15000;

bool Eventually(const std::function<bool()> &done)
{
	return relmux::test::Eventually(done, kWaitMs);
}

TEST(MediaPeer, FramesAndAudioReachTheCallbacks)
{
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	PeerEvents events;
	Media media;
	EventsAndMedia<Media> both{&events, &media};
	relmux_peer_config_t config = both.Config(0);

	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt, &config, &peer), RELMUX_OK);
	WebRtcSender sender;
	CandidateRelay relay(peer);
	ASSERT_TRUE(AnswerSender(peer, events, sender, relay));

	// Unturned: the decoder's own I420 planes at the sender's size.
	ASSERT_TRUE(Eventually([&] { return media.FrameCount() >= 30; })) << "no frames";
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		for (const auto &f : media.frames) {
			EXPECT_EQ(f.format, 2);
			EXPECT_EQ(f.w, 640);
			EXPECT_EQ(f.h, 360);
			EXPECT_GE(f.strides[0], 640);
			EXPECT_TRUE(f.third_plane);
			EXPECT_EQ(f.rotation, 0);
			EXPECT_GT(f.timestamp_us, 0);
		}
	}

	// Turned by 90: the size and the tight strides of the rotated copy.
	ASSERT_EQ(relmux_peer_set_manual_rotation(peer, 90), RELMUX_OK);
	size_t mark = media.FrameCount();
	ASSERT_TRUE(Eventually([&] { return media.FrameCount() >= mark + 30; }));
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		ExpectTurnedI420(media.frames.back(), 360, 640);
	}

	// Every decoded frame was handed on (the last may still be held for its playout delay).
	uint64_t decoded = 0, delivered = 0;
	ASSERT_TRUE(AllDecodedDelivered(peer, decoded, delivered, kWaitMs));
	EXPECT_GE(decoded, 60u);

	// Audio: 10 ms stereo blocks at 48 kHz carrying the sender's tone.
	ASSERT_TRUE(Eventually([&] {
		std::lock_guard<std::mutex> lock(media.mutex);
		return media.audio_blocks >= 100 && media.peak > 0.1f;
	}));
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		EXPECT_EQ(media.bad_blocks, 0u);
	}

	// The decoder names itself in the telemetry.
	relmux_telemetry_t telemetry = {};
	ASSERT_TRUE(Eventually([&] {
		relmux_peer_get_telemetry(peer, &telemetry);
		return std::string(telemetry.decoder_name) == "FFmpeg";
	}));
	EXPECT_EQ(telemetry.hw_decoder, 0);

	relay.Detach();
	relmux_peer_destroy(peer);
	media.destroyed = true;
	events.destroyed = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(media.late.load(), 0);
	EXPECT_EQ(events.late_callbacks.load(), 0);
	relmux_runtime_destroy(rt);
}

} // namespace
