#pragma once

#include "peer/media_seams.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace relmux {

// Playout-only audio device without hardware. Its pull thread asks every received track for
// 10 ms of stereo 48 kHz audio every 10 ms and hands each block to the track's sink inside the
// same step, under the transport lock; the samples are not played anywhere. Start and stop are
// safe in any order and repeatable. Lock order: thread_mutex_ is never held with transport_mutex_.
class RelmuxPullAudioDeviceModule {
public:
	static constexpr int kSampleRate = 48000;
	static constexpr size_t kChannels = 2;
	static constexpr size_t kFramesPerPull = 480;

	RelmuxPullAudioDeviceModule() = default;
	~RelmuxPullAudioDeviceModule();
	RelmuxPullAudioDeviceModule(const RelmuxPullAudioDeviceModule &) = delete;
	RelmuxPullAudioDeviceModule &operator=(const RelmuxPullAudioDeviceModule &) = delete;

	int32_t Init();
	int32_t Terminate();
	bool Initialized() const { return initialized_; }
	int32_t InitPlayout();
	bool PlayoutIsInitialized() const { return playout_initialized_; }
	int32_t StartPlayout();
	// Must not be called from a sink (it joins the pull thread).
	int32_t StopPlayout();
	bool Playing() const { return playing_; }

	int32_t StereoPlayoutIsAvailable(bool *available) const;
	int32_t SetStereoPlayout(bool enable);
	int32_t StereoPlayout(bool *enabled);
	int32_t PlayoutDelay(uint16_t *delay_ms) const;

	// Received tracks that the pull step drains every 10 ms. Both wait for a pull step in
	// progress, so after RemoveTrack returns the track and its sink are no longer touched.
	void AddTrack(AudioTrackSource *track, AudioDataSink *sink);
	void RemoveTrack(AudioTrackSource *track);

	// Pull steps made since construction (every period, with or without tracks).
	uint64_t PullCount() const { return pull_count_; }

private:
	void PullLoop();
	// at_us: the monotonic time the block is due.
	void PullOnce(int16_t *buffer, int64_t at_us);

	struct Track {
		AudioTrackSource *source;
		AudioDataSink *sink;
	};
	std::mutex transport_mutex_; // held for each whole pull step
	std::vector<Track> tracks_;  // guarded by transport_mutex_
	bool stereo_playout_ = true; // guarded by transport_mutex_; reported only, two channels are always pulled

	std::atomic<bool> initialized_{false};
	std::atomic<bool> playout_initialized_{false};
	std::atomic<bool> playing_{false};
	std::atomic<bool> stop_requested_{false};
	std::atomic<uint64_t> pull_count_{0};

	std::mutex thread_mutex_; // serialises start and stop
	std::thread pull_thread_; // guarded by thread_mutex_
};

} // namespace relmux
