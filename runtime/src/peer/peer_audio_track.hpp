#pragma once

#include "peer/media_seams.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace relmux {

// Decoded audio of one received track (S16 stereo 48 kHz), filled by the pipeline and pulled by
// the audio device every 10 ms. Audio is held by the same playout delay as the video, so that
// sound and picture captured together are handed over together: a sample becomes due at its
// arrival (placed on a steady clock made from the earliest arrivals, so network jitter does not
// move it) plus the delay, less half a pull period: a due sample waits for the next pull, which
// comes half a period later on average.
// Holds at most 500 ms; older samples are dropped.
class PeerAudioTrack : public AudioTrackSource {
public:
	static constexpr int kSampleRate = 48000;
	static constexpr int64_t kPullPeriodUs = 10000;

	// sync: the delay in force for the video, and where this track tells its block length;
	// none holds nothing.
	explicit PeerAudioTrack(std::shared_ptr<PlayoutSync> sync = nullptr);
	// arrival_us: monotonic time at which the block arrived; its last sample is the newest captured.
	void Push(const int16_t *interleaved, size_t frames, int64_t arrival_us);
	size_t PullInterleaved(int16_t *out, size_t frames) override;
	// The same at a given monotonic time.
	size_t PullInterleavedAt(int16_t *out, size_t frames, int64_t now_us) override;

private:
	static constexpr size_t kCapacityFrames = kSampleRate / 2;
	// Arrivals of the last blocks, for the steady clock (a couple of seconds of 20 ms blocks).
	static constexpr size_t kArrivals = 128;
	// Due samples beyond one pull and this much are skipped rather than played late.
	static constexpr size_t kMaxLagFrames = kSampleRate / 100;

	static int64_t PositionUs(uint64_t position) { return static_cast<int64_t>(position * 1000000 / kSampleRate); }
	void Drop(size_t frames);

	const std::shared_ptr<PlayoutSync> sync_;
	std::mutex mutex_; // guards everything below
	std::vector<int16_t> ring_;
	size_t read_frame_ = 0;
	size_t frames_ = 0;
	uint64_t end_position_ = 0; // samples pushed so far: the stream position just after the ring's last
	std::array<int64_t, kArrivals> offsets_{}; // arrival minus stream time of each recent block
	size_t offsets_count_ = 0;
	size_t offsets_next_ = 0;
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
