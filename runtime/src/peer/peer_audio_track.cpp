#include "peer/peer_audio_track.hpp"

#include <algorithm>

namespace relmux {

PeerAudioTrack::PeerAudioTrack() : ring_(kCapacityFrames * 2) {}

void PeerAudioTrack::Push(const int16_t *interleaved, size_t frames)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (frames > kCapacityFrames) {
		interleaved += (frames - kCapacityFrames) * 2;
		frames = kCapacityFrames;
	}
	const size_t overflow = frames_ + frames > kCapacityFrames ? frames_ + frames - kCapacityFrames : 0;
	read_frame_ = (read_frame_ + overflow) % kCapacityFrames;
	frames_ -= overflow;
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
	std::lock_guard<std::mutex> lock(mutex_);
	const size_t n = std::min(frames, frames_);
	for (size_t i = 0; i < n; ++i) {
		out[i * 2] = ring_[read_frame_ * 2];
		out[i * 2 + 1] = ring_[read_frame_ * 2 + 1];
		read_frame_ = (read_frame_ + 1) % kCapacityFrames;
	}
	frames_ -= n;
	std::fill(out + n * 2, out + frames * 2, int16_t{0});
	return n;
}

} // namespace relmux
