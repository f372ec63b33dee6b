#pragma once

// Helpers for the media tests of a whole peer through the C interface: its events and a media
// recorder behind its one user pointer, its answer to the webrtcbin sender of the test's own
// process, and the wait for every decoded frame to be handed on.

#include "media_test_util.hpp"
#include "peer_test_support.hpp"
#include "webrtc_sender.hpp"

#include <gtest/gtest.h>

namespace peertest {

// What every media recorder keeps: the lock of what it records, and a count of the callbacks that
// came once the peer was destroyed.
struct CallbackRecorder {
	std::mutex mutex;
	std::atomic<bool> destroyed{false};
	std::atomic<int> late{0};

	void Called()
	{
		if (destroyed)
			late++;
	}
};

// PeerEvents and a recorder whose static OnVideo and OnAudio take it as their user pointer.
template<typename Recorder> struct EventsAndMedia {
	PeerEvents *events;
	Recorder *media;

	// Must outlive the peer made with it.
	relmux_peer_config_t Config(int32_t jitter_preset)
	{
		relmux_peer_config_t config = events->Config();
		config.jitter_preset = jitter_preset;
		config.user_data = this;
		config.on_state = [](void *u, int32_t s, int32_t p) {
			PeerEvents::OnState(static_cast<EventsAndMedia *>(u)->events, s, p);
		};
		config.on_local_candidate = [](void *u, const char *mid, int32_t m, const char *c) {
			PeerEvents::OnCandidate(static_cast<EventsAndMedia *>(u)->events, mid, m, c);
		};
		config.on_ctrl_message = nullptr;
		config.on_video_frame = [](void *u, const relmux_video_frame_t *f) {
			Recorder::OnVideo(static_cast<EventsAndMedia *>(u)->media, f);
		};
		config.on_audio = [](void *u, const float *const *p, size_t c, size_t n, int32_t r) {
			Recorder::OnAudio(static_cast<EventsAndMedia *>(u)->media, p, c, n, r);
		};
		return config;
	}
};

// Relays candidates both ways, then answers the sender's offer; false (after a failed
// expectation) when the peer made no answer or the sender refused it.
inline bool AnswerSender(relmux_peer_t *peer, PeerEvents &events, WebRtcSender &sender, CandidateRelay &relay)
{
	{
		std::lock_guard<std::mutex> lock(events.mutex);
		events.forward_candidate = [&sender](int mline, const std::string &c, const std::string &) {
			sender.AddCandidate(static_cast<unsigned>(mline), c);
		};
	}
	sender.OnCandidate([&relay](unsigned mline, const std::string &c) { relay.Add(int(mline), c); });
	char *answer = nullptr;
	const auto made = relmux_peer_set_remote_offer_and_create_answer(peer, sender.Offer().c_str(), &answer);
	EXPECT_EQ(made, RELMUX_OK);
	if (!answer)
		return false;
	const bool taken = sender.SetAnswer(answer);
	EXPECT_TRUE(taken);
	relmux_free_string(answer);
	return made == RELMUX_OK && taken;
}

// A frame the peer turned by a quarter: I420 at w x h in tight strides.
template<typename Frame> void ExpectTurnedI420(const Frame &f, int32_t w, int32_t h)
{
	EXPECT_EQ(f.format, 2);
	EXPECT_EQ(f.w, w);
	EXPECT_EQ(f.h, h);
	EXPECT_EQ(f.strides[0], w);
	EXPECT_EQ(f.strides[1], w / 2);
	EXPECT_EQ(f.strides[2], w / 2);
}

// Waits until the peer has handed on every frame it decoded; the counts at that moment.
inline bool AllDecodedDelivered(relmux_peer_t *peer, uint64_t &decoded, uint64_t &delivered, int timeout_ms)
{
	return relmux::test::Eventually(
	    [&] {
		    peer->impl->Media()->FrameCounts(&decoded, &delivered);
		    return decoded == delivered;
	    },
	    timeout_ms);
}

} // namespace peertest
