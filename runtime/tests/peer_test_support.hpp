/*
 * Test helpers that collect what the runtime reports through its C callbacks. LogLines keeps log
 * lines, PeerEvents records a peer's state, candidate, audio and control callbacks and lets a test
 * block until a condition over them holds, CandidateRelay feeds remote candidates to a peer once
 * one exists, and CountingVideoSink tallies access units. Config hands the runtime a PeerEvents
 * pointer as user_data and each static callback casts it back, so the PeerEvents must outlive the
 * peer. Setting destroyed after the peer is destroyed makes any later callback count as late.
 */
#pragma once

// Callback recorders and counting sinks shared by the peer tests.

#include "norvane_cam_webrtc.h"

#include "peer/media_seams.hpp"
#include "peer/peer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace peertest {

// The runtime's log lines, kept for a test's checks.
struct LogLines {
	std::mutex mutex;
	std::vector<std::pair<int, std::string>> lines;
	// Has the runtime's log callback shape; user is the LogLines given at creation, and the lock
	// serializes appends that may come from several runtime threads.
	static void Callback(void *user, int32_t level, const char *message)
	{
		auto *self = static_cast<LogLines *>(user);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->lines.emplace_back(level, message);
	}
	// The lines at error level.
	std::vector<std::string> Errors()
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<std::string> out;
		// The copy is built under the lock, so the caller can use it while callbacks keep
		// appending.
		for (auto &l : lines)
			if (l.first == 3)
				out.push_back(l.second);
		return out;
	}
	void Clear()
	{
		std::lock_guard<std::mutex> lock(mutex);
		lines.clear();
	}
};

// Records every callback of one peer; counts those that arrive after destroy returned.
struct PeerEvents {
	std::mutex mutex;
	std::condition_variable cv;
	std::vector<int> states;
	std::vector<int> paths;
	std::vector<std::string> local_candidates;
	std::vector<std::string> local_mids;
	std::vector<std::string> ctrl_messages;
	std::function<void(int, const std::string &, const std::string &)> forward_candidate;
	std::atomic<bool> destroyed{false};
	std::atomic<int> late_callbacks{0};
	std::atomic<int> audio_blocks{0}; // counted by a test's own on_audio, or by OnAudio (blocks with sound)

	// Fields not set here stay zero; a test may add on_audio, ports or ICE servers to the returned
	// value before creating the peer.
	relmux_peer_config_t Config(int32_t mode = 0)
	{
		relmux_peer_config_t c = {};
		c.network_mode = mode;
		c.jitter_preset = 3;
		c.on_local_candidate = &PeerEvents::OnCandidate;
		c.on_state = &PeerEvents::OnState;
		c.on_ctrl_message = &PeerEvents::OnCtrl;
		c.user_data = this;
		return c;
	}

	// pred runs with mutex held, so it may read the vectors directly. Each recording callback
	// notifies cv. The result is false when timeout_ms (15 s by default) passes without pred
	// holding.
	template<typename Pred> bool WaitFor(Pred pred, int timeout_ms = 15000)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(*this); });
	}

	static void OnState(void *user, int32_t state, int32_t path)
	{
		auto *self = static_cast<PeerEvents *>(user);
		// Checked before the lock: a callback that comes after destroyed was set is still
		// recorded, and also counted as late.
		if (self->destroyed)
			self->late_callbacks++;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->states.push_back(state);
		self->paths.push_back(path);
		self->cv.notify_all();
	}
	static void OnCandidate(void *user, const char *mid, int32_t mline, const char *candidate)
	{
		auto *self = static_cast<PeerEvents *>(user);
		if (self->destroyed)
			self->late_callbacks++;
		// forward_candidate is copied under the lock and called after it is released, so it can
		// send to the phone without holding mutex. A null mid is recorded as "(null)" but
		// forwarded as an empty string.
		std::function<void(int, const std::string &, const std::string &)> forward;
		{
			std::lock_guard<std::mutex> lock(self->mutex);
			self->local_candidates.push_back(candidate);
			self->local_mids.push_back(mid ? mid : "(null)");
			forward = self->forward_candidate;
			self->cv.notify_all();
		}
		if (forward)
			forward(mline, candidate, mid ? mid : "");
	}
	static void OnAudio(void *user, const float *const *planes, size_t channels, size_t frames, int32_t)
	{
		auto *self = static_cast<PeerEvents *>(user);
		if (self->destroyed)
			self->late_callbacks++;
		// A block counts once, at its first non-zero sample, and an all-silent block adds nothing.
		// Only atomics are touched, so no lock is taken.
		for (size_t c = 0; c < channels; ++c)
			for (size_t i = 0; i < frames; ++i)
				if (planes[c][i] != 0.0f) {
					self->audio_blocks++;
					return;
				}
	}
	static void OnCtrl(void *user, const uint8_t *data, size_t len)
	{
		auto *self = static_cast<PeerEvents *>(user);
		if (self->destroyed)
			self->late_callbacks++;
		std::lock_guard<std::mutex> lock(self->mutex);
		// Kept as a string of exactly len bytes, embedded zeros included.
		self->ctrl_messages.emplace_back(reinterpret_cast<const char *>(data), len);
		self->cv.notify_all();
	}
};

// Hands remote candidates to a peer: keeps those that come before Attach, drops those after
// Detach; Detach waits for a call in progress.
class CandidateRelay {
public:
	explicit CandidateRelay(relmux_peer_t *peer = nullptr) : peer_(peer) {}
	void Add(int mline, const std::string &candidate, const std::string &mid = {})
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (detached_)
			return;
		if (!peer_) {
			queued_.push_back({mid, mline, candidate});
			return;
		}
		// Call runs while mutex_ is held, which is what makes Detach wait for a call already under
		// way.
		results_.push_back(Call(mid, mline, candidate));
	}
	void Attach(relmux_peer_t *peer)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		peer_ = peer;
		// Queued candidates go in arrival order, and any Add made meanwhile waits on mutex_, so it
		// reaches the peer only after them.
		for (const auto &q : queued_)
			results_.push_back(Call(q.mid, q.mline, q.candidate));
		queued_.clear();
	}
	// Keeps the candidates that come from now on until the next Attach, as the plug-in does
	// while an offer is answered.
	void Hold()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		peer_ = nullptr;
	}
	// detached_ is never reset, so Add drops every later candidate, even after another Attach.
	void Detach()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		peer_ = nullptr;
		detached_ = true;
	}
	std::vector<int> Results()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return results_;
	}
	std::vector<std::string> Added()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return added_;
	}

private:
	struct Queued {
		std::string mid;
		int mline;
		std::string candidate;
	};
	// Runs with mutex_ held. An empty mid is passed as NULL, and the candidate lands in added_
	// whatever the call returns.
	int Call(const std::string &mid, int mline, const std::string &candidate)
	{
		added_.push_back(candidate);
		return relmux_peer_add_ice_candidate(peer_, mid.empty() ? nullptr : mid.c_str(), mline,
						     candidate.c_str());
	}

	std::mutex mutex_; // guards everything below
	relmux_peer_t *peer_;
	bool detached_ = false;
	std::vector<Queued> queued_;
	std::vector<int> results_;
	std::vector<std::string> added_;
};

struct CountingVideoSink : relmux::VideoAccessUnitSink {
	std::atomic<int> units{0};
	std::atomic<int> keyframes{0};
	std::atomic<int> annexb{0};
	std::atomic<uint64_t> bytes{0};
	std::atomic<int64_t> first_arrival_us{0};
	std::atomic<bool> *destroyed = nullptr;
	std::atomic<int> late{0};
	std::atomic<int> rotation{-1}; // of the last unit
	void OnAccessUnit(const relmux::EncodedAccessUnit &unit) override
	{
		if (destroyed && *destroyed)
			late++;
		rotation = unit.rotation;
		// units++ yields the old count, so only the first unit sets first_arrival_us.
		if (units++ == 0)
			first_arrival_us = unit.first_packet_arrival_us;
		if (unit.keyframe)
			keyframes++;
		// Counts units that begin with an Annex B start code, 00 00 01 or 00 00 00 01; a unit
		// shorter than four bytes never counts.
		if (unit.size >= 4 && unit.data[0] == 0 && unit.data[1] == 0 &&
		    (unit.data[2] == 1 || (unit.data[2] == 0 && unit.data[3] == 1)))
			annexb++;
		bytes += unit.size;
	}
};

// Counts the items that contain needle anywhere: {"x typ host", "y typ relay"} with "typ host"
// gives 1.
inline int Count(const std::vector<std::string> &items, const std::string &needle)
{
	int n = 0;
	for (const auto &s : items)
		n += s.find(needle) != std::string::npos;
	return n;
}

} // namespace peertest
