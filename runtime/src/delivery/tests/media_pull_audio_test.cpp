#include "delivery/media_delivery.hpp"
#include "delivery/pull_audio_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace relmux {
namespace {

using namespace std::chrono_literals;

int64_t NowUs()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(
		   std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

// A track that counts its pulls and fills a ramp, so each block's content is known.
struct RampTrack final : AudioTrackSource {
	std::atomic<int> pulls{0};
	size_t PullInterleaved(int16_t *out, size_t frames) override
	{
		const int n = ++pulls;
		for (size_t i = 0; i < frames; ++i) {
			out[2 * i] = static_cast<int16_t>(n);
			out[2 * i + 1] = static_cast<int16_t>(-n);
		}
		return frames;
	}
};

// A track with nothing to give: the block must still arrive, as silence.
struct DryTrack final : AudioTrackSource {
	size_t PullInterleaved(int16_t *out, size_t) override
	{
		(void)out;
		return 0;
	}
};

struct BlockSink final : AudioDataSink {
	std::mutex mutex;
	std::condition_variable cv;
	std::vector<int64_t> times;
	int sample_rate = 0;
	size_t channels = 0, frames = 0;
	int16_t first_left = 0, first_right = 0;
	bool all_zero = true;
	void OnData(const int16_t *pcm, int rate, size_t ch, size_t n) override
	{
		std::lock_guard<std::mutex> lock(mutex);
		times.push_back(NowUs());
		sample_rate = rate;
		channels = ch;
		frames = n;
		first_left = pcm[0];
		first_right = pcm[1];
		all_zero = std::all_of(pcm, pcm + ch * n, [](int16_t s) { return s == 0; });
		cv.notify_all();
	}
	bool WaitFor(size_t n)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return cv.wait_for(lock, 5s, [&] { return times.size() >= n; });
	}
	size_t Count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return times.size();
	}
};

bool WaitUntil(const std::function<bool()> &done)
{
	for (int i = 0; i < 500 && !done(); ++i)
		std::this_thread::sleep_for(10ms);
	return done();
}

TEST(PullAudioDevice, FlagsAndStereoAnswers)
{
	RelmuxPullAudioDeviceModule device;
	EXPECT_FALSE(device.Initialized());
	EXPECT_FALSE(device.PlayoutIsInitialized());
	EXPECT_FALSE(device.Playing());
	EXPECT_EQ(device.Init(), 0);
	EXPECT_TRUE(device.Initialized());
	EXPECT_EQ(device.InitPlayout(), 0);
	EXPECT_TRUE(device.PlayoutIsInitialized());

	bool available = false, stereo = false;
	EXPECT_EQ(device.StereoPlayoutIsAvailable(&available), 0);
	EXPECT_TRUE(available);
	EXPECT_EQ(device.StereoPlayout(&stereo), 0);
	EXPECT_TRUE(stereo);
	EXPECT_EQ(device.SetStereoPlayout(false), 0);
	EXPECT_EQ(device.StereoPlayout(&stereo), 0);
	EXPECT_FALSE(stereo);
	uint16_t delay = 99;
	EXPECT_EQ(device.PlayoutDelay(&delay), 0);
	EXPECT_EQ(delay, 0);

	// Mono reported, still two channels pulled.
	RampTrack track;
	BlockSink sink;
	device.AddTrack(&track, &sink);
	ASSERT_EQ(device.StartPlayout(), 0);
	ASSERT_TRUE(sink.WaitFor(2));
	{
		// The pulling thread goes on writing the sink.
		std::lock_guard<std::mutex> lock(sink.mutex);
		EXPECT_EQ(sink.channels, 2u);
		EXPECT_EQ(sink.frames, 480u);
		EXPECT_EQ(sink.sample_rate, 48000);
		EXPECT_EQ(sink.first_left, -sink.first_right);
	}

	// Terminate while playing stops the thread before clearing the flag.
	EXPECT_EQ(device.Terminate(), 0);
	EXPECT_FALSE(device.Playing());
	EXPECT_FALSE(device.Initialized());
	const size_t after = sink.Count();
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(sink.Count(), after);
}

TEST(PullAudioDevice, StartAndStopAreIdempotent)
{
	RelmuxPullAudioDeviceModule device;
	EXPECT_EQ(device.StopPlayout(), 0); // before any start
	EXPECT_FALSE(device.Playing());

	// No tracks: the thread still runs its clock.
	EXPECT_EQ(device.StartPlayout(), 0);
	EXPECT_EQ(device.StartPlayout(), 0);
	EXPECT_TRUE(device.Playing());
	ASSERT_TRUE(WaitUntil([&] { return device.PullCount() >= 5; }));
	EXPECT_EQ(device.StopPlayout(), 0);
	EXPECT_EQ(device.StopPlayout(), 0);
	EXPECT_FALSE(device.Playing());
	const uint64_t pulls = device.PullCount();
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(device.PullCount(), pulls); // one thread, and it is gone

	// Again, with a new thread.
	EXPECT_EQ(device.StartPlayout(), 0);
	ASSERT_TRUE(WaitUntil([&] { return device.PullCount() >= pulls + 3; }));
	EXPECT_EQ(device.StopPlayout(), 0);
}

TEST(PullAudioDevice, RemovedTrackIsNeverPulledAgain)
{
	RelmuxPullAudioDeviceModule device;
	RampTrack track, other;
	BlockSink sink, other_sink;
	DryTrack dry;
	BlockSink dry_sink;
	device.AddTrack(&track, &sink);
	device.AddTrack(&other, &other_sink);
	device.AddTrack(&dry, &dry_sink);
	ASSERT_EQ(device.StartPlayout(), 0);
	ASSERT_TRUE(sink.WaitFor(3));
	ASSERT_TRUE(dry_sink.WaitFor(3));
	{
		std::lock_guard<std::mutex> lock(dry_sink.mutex);
		EXPECT_TRUE(dry_sink.all_zero); // silence, but on time
	}

	device.RemoveTrack(&track);
	const int pulls = track.pulls.load();
	const size_t blocks = sink.Count();
	const size_t other_blocks = other_sink.Count();
	ASSERT_TRUE(WaitUntil([&] { return other_sink.Count() >= other_blocks + 5; }));
	EXPECT_EQ(track.pulls.load(), pulls);
	EXPECT_EQ(sink.Count(), blocks);
	device.StopPlayout();
}

// The whole audio road below the receive branch: pulled S16 blocks reach on_audio as planar
// float, in 10 ms blocks on a 10 ms grid. Ten seconds are measured and printed; only a
// generous bound is asserted.
TEST(PullAudioDevice, CadenceOverTenSeconds)
{
	struct Seen {
		std::mutex mutex;
		std::vector<int64_t> times;
		std::vector<size_t> frames;
		float first = 0;
		size_t channels = 0;
		int32_t rate = 0;
	} seen;
	MediaDelivery::Callbacks callbacks;
	callbacks.user_data = &seen;
	callbacks.on_audio = [](void *user, const float *const *planes, size_t channels, size_t frames, int32_t rate) {
		auto *s = static_cast<Seen *>(user);
		std::lock_guard<std::mutex> lock(s->mutex);
		s->times.push_back(NowUs());
		s->frames.push_back(frames);
		s->first = planes[0][0];
		s->channels = channels;
		s->rate = rate;
	};
	MediaDelivery delivery(callbacks);
	RampTrack track;
	RelmuxPullAudioDeviceModule device;
	device.AddTrack(&track, &delivery);
	ASSERT_EQ(device.StartPlayout(), 0);
	std::this_thread::sleep_for(10s);
	device.StopPlayout();
	device.RemoveTrack(&track);

	std::lock_guard<std::mutex> lock(seen.mutex);
	ASSERT_GT(seen.times.size(), 100u);
	EXPECT_EQ(seen.channels, 2u);
	EXPECT_EQ(seen.rate, 48000);
	EXPECT_TRUE(std::all_of(seen.frames.begin(), seen.frames.end(), [](size_t f) { return f == 480; }));
	EXPECT_FLOAT_EQ(seen.first, static_cast<float>(track.pulls.load()) / 32768.0f);
	std::vector<double> gaps;
	for (size_t i = 1; i < seen.times.size(); ++i)
		gaps.push_back((seen.times[i] - seen.times[i - 1]) / 1000.0);
	std::sort(gaps.begin(), gaps.end());
	const double mean = (seen.times.back() - seen.times.front()) / 1000.0 / (seen.times.size() - 1);
	const double median = gaps[gaps.size() / 2];
	printf("audio cadence over %zu blocks: mean interval %.4f ms, median %.3f ms, largest gap %.3f ms\n",
	       seen.times.size(), mean, median, gaps.back());
	// The largest gap is the machine's (a loaded sanitizer run has stalled the process for half
	// a second); the median shows the loop's own step.
	EXPECT_NEAR(mean, 10.0, 2.0);
	EXPECT_NEAR(median, 10.0, 1.0);
}

} // namespace
} // namespace relmux
