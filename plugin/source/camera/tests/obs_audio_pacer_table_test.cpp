// The audio time stamps handed to OBS: each packet starts where the previous one ended, leaning
// toward the clock by a fiftieth of the drift, never by less than half a packet, and jumping to
// the clock when more than 40 ms off.
#include "audio_pacer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Call {
	uint64_t now_ns;
	uint64_t frames;
	uint32_t sample_rate;
	int64_t returned;
};

struct Case {
	const char *name;
	std::vector<Call> calls;
	bool reset_before_last = false;
};

constexpr uint64_t kSec = 1000000000ULL;

const Case kCases[] = {
    {"10 ms packets: start, lean toward the clock, resynchronise",
     {{1 * kSec, 480, 48000, 1000000000},
      {1012000000, 480, 48000, 1010000000},  // 2 ms late: next is 1,020,040,000
      {1020000000, 480, 48000, 1020040000},  // 40 us early: next is 1,030,039,200
      {1080000000, 480, 48000, 1080000000},  // about 50 ms late: back to the clock
      {1090000000, 480, 48000, 1090000000}}},
    {"1 ms packets 39 ms early advance by the half-packet minimum",
     {{1 * kSec, 48, 48000, 1000000000},
      {962000000, 48, 48000, 1001000000},   // drift -39 ms: step 0.5 ms, not 0.22 ms
      {962000000, 48, 48000, 1001500000}}}, // drift -39.5 ms: still inside
    {"exactly 40 ms late is inside, a nanosecond more is not",
     {{1 * kSec, 480, 48000, 1000000000},
      {1050000000, 480, 48000, 1010000000}, // drift +40 ms: next 1,020,800,000
      {1060800001, 480, 48000, 1060800001}}},
    {"exactly 40 ms early is inside",
     {{1 * kSec, 480, 48000, 1000000000},
      {970000000, 480, 48000, 1010000000}, // drift -40 ms: step 9.2 ms
      {979200000, 480, 48000, 1019200000}}},
    {"no frames or no rate: the clock, nothing scheduled",
     {{5 * kSec, 0, 48000, 5000000000},
      {6 * kSec, 480, 0, 6000000000},
      {7 * kSec, 480, 48000, 7000000000}, // still the first real packet
      {7010000000, 480, 48000, 7010000000}}},
    {"44.1 kHz durations are truncated to whole nanoseconds",
     {{1 * kSec, 441, 44100, 1000000000},
      {1010000000, 441, 44100, 1010000000},
      {1020000000, 1000, 44100, 1020000000}, // 22,675,736.9 ns
      {1042675736, 10, 44100, 1042675736}}},
    {"reset: the next packet starts at the clock",
     {{1 * kSec, 480, 48000, 1000000000},
      {1010000000, 480, 48000, 1010000000},
      {1015000000, 480, 48000, 1015000000}},
     true},
};

TEST(AudioPacerTable, EachCallReturnsTheScheduledStamp)
{
	for (const Case &c : kCases) {
		SCOPED_TRACE(c.name);
		relmux::AudioPacer pacer;
		for (size_t i = 0; i < c.calls.size(); ++i) {
			if (c.reset_before_last && i + 1 == c.calls.size()) {
				pacer.Reset();
			}
			const Call &call = c.calls[i];
			EXPECT_EQ(pacer.NextTimestamp(call.now_ns, call.frames, call.sample_rate), call.returned)
			    << "call " << i << " at " << call.now_ns;
		}
	}
}

// A clock that runs 0.5 % fast against the sample rate: the stamps stay contiguous within a
// fiftieth of the drift per packet and never drift more than 40 ms from the clock.
TEST(AudioPacerTable, FollowsASlowlyDriftingClockWithoutJumps)
{
	relmux::AudioPacer pacer;
	const int64_t duration = 10000000;
	int64_t previous_end = 0;
	for (int i = 0; i < 6000; ++i) {
		uint64_t now = kSec + static_cast<uint64_t>(i) * 10050000ULL;
		int64_t stamp = pacer.NextTimestamp(now, 480, 48000);
		if (i > 0) {
			EXPECT_LE(std::llabs(stamp - previous_end), 40000000 / 50) << "packet " << i;
		}
		EXPECT_LE(std::llabs(static_cast<int64_t>(now) - stamp), 40000000) << "packet " << i;
		previous_end = stamp + duration;
	}
}

} // namespace
