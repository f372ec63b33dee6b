// Decoded frames and audio through the C interface, from a webrtcbin sender over loopback.
#include "peer_test_support.hpp"
#include "runtime.hpp"
#include "webrtc_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace peertest;

namespace {

struct Media {
	std::mutex mutex;
	std::atomic<bool> destroyed{false};
	std::atomic<int> late{0};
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
		if (self->destroyed)
			self->late++;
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
		if (self->destroyed)
			self->late++;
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

bool Eventually(const std::function<bool()> &done, int timeout_ms = 15000)
{
	for (int i = 0; i < timeout_ms / 10 && !done(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return done();
}

TEST(MediaPeer, FramesAndAudioReachTheCallbacks)
{
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	PeerEvents events;
	Media media;
	relmux_peer_config_t config = events.Config();
	config.jitter_preset = 0;
	// Both recorders behind one user pointer.
	struct Both {
		PeerEvents *events;
		Media *media;
	} both{&events, &media};
	config.user_data = &both;
	config.on_state = [](void *u, int32_t s, int32_t p) {
		PeerEvents::OnState(static_cast<Both *>(u)->events, s, p);
	};
	config.on_local_candidate = [](void *u, const char *mid, int32_t m, const char *c) {
		PeerEvents::OnCandidate(static_cast<Both *>(u)->events, mid, m, c);
	};
	config.on_ctrl_message = nullptr;
	config.on_video_frame = [](void *u, const relmux_video_frame_t *f) {
		Media::OnVideo(static_cast<Both *>(u)->media, f);
	};
	config.on_audio = [](void *u, const float *const *p, size_t c, size_t n, int32_t r) {
		Media::OnAudio(static_cast<Both *>(u)->media, p, c, n, r);
	};

	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt, &config, &peer), RELMUX_OK);
	WebRtcSender sender;
	CandidateRelay relay(peer);
	{
		std::lock_guard<std::mutex> lock(events.mutex);
		events.forward_candidate = [&sender](int mline, const std::string &c, const std::string &) {
			sender.AddCandidate(static_cast<unsigned>(mline), c);
		};
	}
	sender.OnCandidate([&relay](unsigned mline, const std::string &c) { relay.Add(int(mline), c); });
	char *answer = nullptr;
	ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, sender.Offer().c_str(), &answer), RELMUX_OK);
	ASSERT_TRUE(sender.SetAnswer(answer));
	relmux_free_string(answer);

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
		const auto &f = media.frames.back();
		EXPECT_EQ(f.format, 2);
		EXPECT_EQ(f.w, 360);
		EXPECT_EQ(f.h, 640);
		EXPECT_EQ(f.strides[0], 360);
		EXPECT_EQ(f.strides[1], 180);
		EXPECT_EQ(f.strides[2], 180);
	}

	// Every decoded frame was handed on (the last may still be held for its playout delay).
	uint64_t decoded = 0, delivered = 0;
	ASSERT_TRUE(Eventually([&] {
		peer->impl->Media()->FrameCounts(&decoded, &delivered);
		return decoded == delivered;
	}));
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
