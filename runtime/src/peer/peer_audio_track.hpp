#pragma once

#include "peer/media_seams.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace relmux {

// Decoded audio of one received track (S16 stereo 48 kHz), filled by the pipeline and pulled by
// the audio device every 10 ms. Holds at most 200 ms; older samples are dropped.
class PeerAudioTrack : public AudioTrackSource {
public:
	PeerAudioTrack();
	void Push(const int16_t *interleaved, size_t frames);
	size_t PullInterleaved(int16_t *out, size_t frames) override;

private:
	static constexpr size_t kCapacityFrames = 48000 / 5;
	std::mutex mutex_; // guards the ring
	std::vector<int16_t> ring_;
	size_t read_frame_ = 0;
	size_t frames_ = 0;
};

// The sink registered with the audio device for a peer's track: forwards to whatever sink the
// delivery side installed, or drops the block.
class PeerAudioForwarder : public AudioDataSink {
public:
	void SetTarget(AudioDataSink *target) { target_.store(target); }
	void OnData(const int16_t *interleaved, int sample_rate, size_t channels, size_t frames) override
	{
		if (AudioDataSink *t = target_.load())
			t->OnData(interleaved, sample_rate, channels, frames);
	}

private:
	std::atomic<AudioDataSink *> target_{nullptr};
};

} // namespace relmux
