#pragma once

#include <cstdint>

namespace relmux {

// Stamps audio packets so that each one starts where the previous one ended, leaning toward the
// clock by a fiftieth of the drift per packet and jumping to the clock when more than 40 ms off.
// Used by one thread at a time (the current peer's audio thread, or DestroyPeer after it).
class AudioPacer {
public:
	int64_t NextTimestamp(uint64_t now_ns, uint64_t frames, uint32_t sample_rate);
	void Reset();

private:
	bool started = false;
	int64_t next_ns = 0;
};

} // namespace relmux
