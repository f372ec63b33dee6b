#pragma once

#include "norvane_cam_webrtc.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camera_test {

// One peer of the in-process stand-in runtime: what the source configured and called.
struct FakePeer {
	relmux_peer_config_t config{};
	std::vector<std::string> ice_urls; // "url|user|credential", "-" for null
	std::vector<std::string> offers;
	std::vector<std::string> remote_candidates; // "mid|index|candidate"
	std::vector<int> jitter_presets;
	std::vector<int> rotations;
	bool destroyed = false;
	// With pumping on: a thread that calls every callback of the peer until peer_destroy, as the
	// runtime's threads would.
	std::atomic<bool> stop{false};
	std::thread pump;
};

// A black 16x16 I420 frame, as the runtime hands one to on_video_frame.
const relmux_video_frame_t &BlackFrame();

// A function table that records what the camera source asks of the runtime. Peers are never
// freed, so a test can read them after their destruction.
class FakeRuntime {
public:
	static FakeRuntime &Get();
	const relmux_vtable_t *Table();
	relmux_runtime_t *Handle();

	std::mutex mutex;
	std::condition_variable changed;
	std::vector<std::unique_ptr<FakePeer>> peers; // mutex
	int live_peers = 0;                           // mutex
	// Each new peer runs a callback pump.
	std::atomic<bool> pump_callbacks{false};
	// peer_add_ice_candidate waits while this is set (a busy signaling thread).
	bool hold_candidates = false; // mutex
	int candidates_waiting = 0;   // mutex
	// peer_set_remote_offer_and_create_answer waits while this is set (a slow negotiation).
	bool hold_answers = false; // mutex
	int answers_waiting = 0;   // mutex

	void HoldCandidates(bool hold);
	void HoldAnswers(bool hold);
	FakePeer *Last();
	int LivePeers();
	size_t PeerCount();
};

} // namespace camera_test
