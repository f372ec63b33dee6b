/*
 * Buffers one track's decoded stereo audio in a ring and releases it on a timed schedule. On the
 * pipeline side, Push appends a block, drops the oldest frames past kCapacityFrames, and records
 * the block's arrival minus its stream position. On the device side, PullInterleavedAt uses the
 * smallest recorded offset plus the shared hold to decide how many frames are due. Both take
 * mutex_.
 */
#include "peer/peer_audio_track.hpp"

#include <algorithm>
#include <chrono>

namespace relmux {

PeerAudioTrack::PeerAudioTrack(std::shared_ptr<PlayoutSync> sync) : sync_(std::move(sync)), ring_(kCapacityFrames * 2)
{
}

void PeerAudioTrack::Drop(size_t frames)
{
	read_frame_ = (read_frame_ + frames) % kCapacityFrames;
	frames_ -= frames;
}

void PeerAudioTrack::Push(const int16_t *interleaved, size_t frames, int64_t arrival_us)
{
	if (sync_)
		sync_->audio_block_us.store(PositionUs(frames), std::memory_order_relaxed);
	std::lock_guard<std::mutex> lock(mutex_);
	end_position_ += frames;
	// Measured against the block's last sample: a first 960-frame block arriving at 1,000,000 us
	// ends at 20,000 us of stream time, so its offset is 980,000.
	offsets_[offsets_next_] = arrival_us - PositionUs(end_position_);
	offsets_next_ = (offsets_next_ + 1) % kArrivals;
	offsets_count_ = std::min(offsets_count_ + 1, kArrivals);
	// A block longer than the ring keeps only its newest kCapacityFrames frames, and the pointer
	// skips two samples for each dropped frame.
	if (frames > kCapacityFrames) {
		interleaved += (frames - kCapacityFrames) * 2;
		frames = kCapacityFrames;
	}
	if (frames_ + frames > kCapacityFrames)
		Drop(frames_ + frames - kCapacityFrames);
	size_t write = (read_frame_ + frames_) % kCapacityFrames;
	for (size_t i = 0; i < frames; ++i) {
		ring_[write * 2] = interleaved[i * 2];
		ring_[write * 2 + 1] = interleaved[i * 2 + 1];
		write = (write + 1) % kCapacityFrames;
	}
	frames_ += frames;
}

size_t PeerAudioTrack::PullInterleaved(int16_t *out, size_t frames)
{
	const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
				std::chrono::steady_clock::now().time_since_epoch())
				.count();
	return PullInterleavedAt(out, frames, now);
}

size_t PeerAudioTrack::PullInterleavedAt(int16_t *out, size_t frames, int64_t now_us)
{
	std::lock_guard<std::mutex> lock(mutex_);
	size_t due = frames_;
	if (frames_ > 0) {
		// The earliest arrival relative to stream time is the path without queueing delay.
		const int64_t base = *std::min_element(offsets_.begin(), offsets_.begin() + offsets_count_);
		const int64_t hold = sync_ ? sync_->hold_us.load(std::memory_order_relaxed) +
						 sync_->video_lateness_us.load(std::memory_order_relaxed)
					   : 0;
		// With base 980,000, no hold and now at 1,000,000, this gives 25,000 us, so limit is 1201
		// frames and all 960 buffered frames are due.
		const int64_t limit_us = now_us - base - hold + kPullPeriodUs / 2;
		const uint64_t read_position = end_position_ - frames_;
		if (limit_us < PositionUs(read_position)) {
			due = 0;
		} else {
			const uint64_t limit = static_cast<uint64_t>(limit_us) * kSampleRate / 1000000 + 1;
			due = static_cast<size_t>(std::min<uint64_t>(limit - std::min(limit, read_position), frames_));
		}
		// Behind by more than a pull (the delay shrank, or the clock moved earlier): catch up.
		if (due > frames + kMaxLagFrames) {
			Drop(due - frames);
			due = frames;
		}
	}
	const size_t n = std::min(frames, due);
	for (size_t i = 0; i < n; ++i) {
		out[i * 2] = ring_[read_frame_ * 2];
		out[i * 2 + 1] = ring_[read_frame_ * 2 + 1];
		read_frame_ = (read_frame_ + 1) % kCapacityFrames;
	}
	frames_ -= n;
	// Frames that are not due are written as silence, and the return counts only real frames.
	std::fill(out + n * 2, out + frames * 2, int16_t{0});
	return n;
}

} // namespace relmux
