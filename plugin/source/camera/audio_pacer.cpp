/*
 * Each call returns the expected start of the packet and advances by its duration, corrected for
 * drift.
 */
#include "audio_pacer.hpp"

namespace relmux {

namespace {
constexpr int64_t kResyncNs = 40'000'000;
}

int64_t AudioPacer::NextTimestamp(uint64_t now_ns, uint64_t frames, uint32_t sample_rate)
{
	// Returns the clock and leaves the state untouched.
	if (sample_rate == 0 || frames == 0)
		return static_cast<int64_t>(now_ns);

	// 480 frames at 48000 Hz gives 10,000,000 ns.
	const uint64_t duration = frames * 1'000'000'000ull / sample_rate;
	const int64_t now = static_cast<int64_t>(now_ns);
	const int64_t dur = static_cast<int64_t>(duration);

	if (!started) {
		started = true;
		next_ns = now + dur;
		return now;
	}

	const int64_t drift = now - next_ns;
	if (drift < -kResyncNs || drift > kResyncNs) {
		next_ns = now + dur;
		return now;
	}

	// A clock 5 ms late adds 100,000 ns; a step never falls below half a packet.
	int64_t step = dur + drift / 50;
	if (step < dur / 2)
		step = dur / 2;
	const int64_t stamp = next_ns;
	next_ns += step;
	return stamp;
}

void AudioPacer::Reset()
{
	started = false;
	next_ns = 0;
}

} // namespace relmux
