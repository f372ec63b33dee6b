#pragma once

#include "media_seams.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace relmux {

// Playout-only audio device without hardware: its pull thread drives the receive
// pipeline's audio every 10 ms. Start and stop are safe in any order and repeatable.
class RelmuxPullAudioDeviceModule {
public:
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
	int32_t StopPlayout();
	bool Playing() const { return playing_; }

	// Received tracks that the pull step drains every 10 ms. RemoveTrack waits for a pull step
	// in progress, so after it returns the track and its sink are no longer touched.
	void AddTrack(AudioTrackSource *track, AudioDataSink *sink);
	void RemoveTrack(AudioTrackSource *track);

private:
	void PullLoop();

	struct Track {
		AudioTrackSource *source;
		AudioDataSink *sink;
	};
	std::mutex transport_mutex_; // guards tracks_; held for each whole pull step
	std::vector<Track> tracks_;

	std::atomic<bool> initialized_{false};
	std::atomic<bool> playout_initialized_{false};
	std::atomic<bool> playing_{false};
	std::atomic<bool> stop_requested_{false};

	std::mutex thread_mutex_; // guards pull_thread_
	std::thread pull_thread_;
};

} // namespace relmux
