// A received audio track holds its samples by the video's playout delay, counted from arrival.
#include "peer/peer_audio_track.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace relmux {
namespace {

constexpr int64_t kT = 1000000000; // an arrival time, microseconds

// 20 ms of stereo audio whose left samples count up from `first`.
std::vector<int16_t> Block(int16_t first)
{
	std::vector<int16_t> samples(960 * 2);
	for (size_t i = 0; i < 960; ++i)
		samples[i * 2] = samples[i * 2 + 1] = static_cast<int16_t>(first + i);
	return samples;
}

// A 20 ms block arriving at kT holds samples captured from kT - 20 ms on: with a 35 ms hold they
// are to be handed over from kT + 15 ms, one sample every 1/48 ms; a sample waits half a pull
// period for its pull on average, so each is due 5 ms before that.
TEST(PeerAudioTrack, SamplesAreDueAtArrivalPlusTheVideosDelay)
{
	auto sync = std::make_shared<PlayoutSync>();
	sync->hold_us = 35000;
	PeerAudioTrack track(sync);
	const auto block = Block(0);
	track.Push(block.data(), 960, kT);
	EXPECT_EQ(sync->audio_block_us.load(), 20000);

	std::vector<int16_t> out(480 * 2, -1);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT + 9900), 0u);
	EXPECT_EQ(out[0], 0) << "silence while nothing is due";
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT + 10000), 1u);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT + 20000), 480u);
	EXPECT_EQ(out[0], 1);
	EXPECT_EQ(out[479 * 2], 480);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT + 35000), 479u);
	EXPECT_EQ(out[478 * 2 + 1], 959);
}

// A late block does not move the clock: its samples are due when the earliest arrivals say.
// Without a hold, samples are due on arrival.
TEST(PeerAudioTrack, JitterDoesNotMoveTheClock)
{
	auto sync = std::make_shared<PlayoutSync>();
	sync->hold_us = 0;
	PeerAudioTrack track(sync);
	std::vector<int16_t> out(480 * 2);
	const auto first = Block(0);
	track.Push(first.data(), 960, kT);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT), 480u);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT), 480u);
	// The next block arrives 15 ms late; its samples were due from 5 ms before kT on.
	const auto second = Block(1000);
	track.Push(second.data(), 960, kT + 35000);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT + 35000), 480u);
	EXPECT_EQ(out[0], 1000);
}

// Video frames that arrive later than their pace (an encoder falling behind) hold the audio too.
TEST(PeerAudioTrack, WaitsForLateVideo)
{
	auto sync = std::make_shared<PlayoutSync>();
	sync->hold_us = 35000;
	sync->video_lateness_us = 12000;
	PeerAudioTrack track(sync);
	const auto block = Block(0);
	track.Push(block.data(), 960, kT);
	std::vector<int16_t> out(480 * 2);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT + 21900), 0u);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT + 22000), 1u);
}

// When the delay shrinks, audio more than a pull behind is skipped rather than played late.
TEST(PeerAudioTrack, CatchesUpWhenTheDelayShrinks)
{
	auto sync = std::make_shared<PlayoutSync>();
	sync->hold_us = 200000;
	PeerAudioTrack track(sync);
	for (int16_t b = 0; b < 10; ++b) {
		const auto block = Block(static_cast<int16_t>(b * 960));
		track.Push(block.data(), 960, kT + b * 20000);
	}
	sync->hold_us = 0;
	std::vector<int16_t> out(480 * 2);
	EXPECT_EQ(track.PullInterleavedAt(out.data(), 480, kT + 180000), 480u);
	EXPECT_EQ(out[479 * 2], 9599) << "the newest due samples";
}

} // namespace
} // namespace relmux
