#include "decode/hybrid_h264_decoder_factory.hpp"
#include "media_test_util.hpp"
#include "decode/video_decode_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace relmux {
namespace {

struct Sink final : VideoFrameSink {
	struct Seen {
		uint32_t rtp;
		int64_t timestamp_us;
		int64_t delivered_us;
		int w, h;
	};
	std::mutex mutex;
	std::condition_variable cv;
	std::vector<Seen> seen;
	std::atomic<int> calls{0};

	void OnFrame(const VideoFrame &f) override
	{
		const int64_t now = VideoDecodeStream::NowUs();
		std::lock_guard<std::mutex> lock(mutex);
		seen.push_back({f.rtp_timestamp, f.timestamp_us, now, f.buffer->width(), f.buffer->height()});
		++calls;
		cv.notify_all();
	}
	bool WaitFor(size_t n)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
	}
};

std::unique_ptr<VideoDecoder> MakeDecoder()
{
	return HybridH264DecoderFactory().Create(SdpVideoFormat{"H264", {}});
}

EncodedAccessUnit Unit(const test::AccessUnit &bytes, uint32_t rtp, int64_t arrival)
{
	EncodedAccessUnit u;
	u.data = bytes.data();
	u.size = bytes.size();
	u.rtp_timestamp = rtp;
	u.first_packet_arrival_us = arrival;
	return u;
}

// Fed at 30 frames a second, each frame is handed on no earlier than its first packet's arrival
// plus the preset's delay; the lateness past that point is printed, not asserted.
TEST(VideoDecodeStream, EachPresetHoldsFramesUntilArrivalPlusDelay)
{
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	ASSERT_GE(units.size(), 20u);
	for (int32_t preset : {0, 1, 2}) {
		SCOPED_TRACE(preset);
		Sink sink;
		std::vector<int64_t> arrivals;
		{
			VideoDecodeStream stream(MakeDecoder(), &sink, preset);
			for (uint32_t i = 0; i < 20; ++i) {
				const int64_t arrival = VideoDecodeStream::NowUs();
				arrivals.push_back(arrival);
				stream.OnAccessUnit(Unit(units[i], i * 3000, arrival));
				std::this_thread::sleep_for(std::chrono::microseconds(33333));
				// A slow machine (sanitizers) must not overflow the queue and lose the key frame.
				for (int wait = 0; wait < 1000 && stream.GetStats().frames_decoded + 8 < i + 1; ++wait)
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			const bool all = sink.WaitFor(20);
			// The count moves just after the sink returns.
			for (int wait = 0; wait < 100 && stream.GetStats().frames_delivered < 20; ++wait)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			const auto stats = stream.GetStats();
			ASSERT_TRUE(all) << stats.frames_decoded << " decoded, " << stats.frames_delivered
					 << " delivered, " << stats.units_dropped << " dropped";
			EXPECT_EQ(stats.frames_decoded, 20u);
			EXPECT_EQ(stats.frames_delivered, 20u);
			EXPECT_STREQ(stats.decoder_name, "FFmpeg");
		}
		const int64_t delay = VideoDecodeStream::PresetDelayUs(preset);
		double late_sum = 0, late_max = 0;
		for (uint32_t i = 0; i < 20; ++i) {
			const auto &s = sink.seen[i];
			EXPECT_EQ(s.rtp, i * 3000);
			EXPECT_EQ(s.w, 1280);
			EXPECT_EQ(s.timestamp_us, arrivals[i] + delay);
			EXPECT_GE(s.delivered_us, s.timestamp_us);
			const double late = (s.delivered_us - s.timestamp_us) / 1000.0;
			late_sum += late;
			late_max = std::max(late_max, late);
		}
		printf("preset %d (%lld ms): delivered after the due time by %.3f ms on average, %.3f ms at most\n",
		       preset, static_cast<long long>(delay / 1000), late_sum / 20, late_max);
	}
}

// Adaptive: the delay is three times the interarrival jitter of first packets (RFC 3550
// smoothing) up to the frame before, so perfectly paced frames are not held at all.
TEST(VideoDecodeStream, AdaptiveDelayFollowsMeasuredJitter)
{
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	struct Case {
		const char *what;
		int64_t jitter_every_other_us;
	};
	for (const Case c : {Case{"paced", 0}, Case{"10 ms jitter", 10000}, Case{"huge jitter", 900000}}) {
		SCOPED_TRACE(c.what);
		Sink sink;
		// Arrivals long past, so every frame is due at once and nothing waits.
		const int64_t base = VideoDecodeStream::NowUs() - 60000000;
		std::vector<int64_t> arrivals;
		{
			VideoDecodeStream stream(MakeDecoder(), &sink, 3);
			for (uint32_t i = 0; i < 30; ++i) {
				const int64_t arrival = base + i * 100000 + (i % 2 ? c.jitter_every_other_us : 0);
				arrivals.push_back(arrival);
				stream.OnAccessUnit(Unit(units[i], i * 9000, arrival));
				ASSERT_TRUE(sink.WaitFor(i + 1)); // one at a time: the queue never overflows
			}
		}
		// Each frame is held by the delay in force when it came: its own arrival counts from the
		// next frame on.
		double jitter = 0;
		for (uint32_t i = 0; i < 30; ++i) {
			const int64_t expected = std::min<int64_t>(static_cast<int64_t>(3.0 * jitter), 200000);
			const double d = i > 0 ? static_cast<double>((arrivals[i] - arrivals[i - 1]) - 100000) : 0;
			if (i > 0)
				jitter += (std::fabs(d) - jitter) / 16.0;
			// Never earlier than a held frame before it.
			const int64_t floor = i > 0 ? sink.seen[i - 1].timestamp_us : 0;
			EXPECT_EQ(sink.seen[i].timestamp_us, std::max(arrivals[i] + expected, floor)) << i;
		}
		printf("%s: last adaptive delay %.1f ms\n", c.what,
		       (sink.seen[29].timestamp_us - arrivals[29]) / 1000.0);
	}
}

bool IsIdr(const test::AccessUnit &unit)
{
	for (size_t i = 0; i + 3 < unit.size(); ++i) {
		if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5)
			return true;
	}
	return false;
}

// A unit that lost packets, or that follows a lost unit, would show blocks of another time: it and
// every unit after it up to the next key frame never reach the sink, and a key frame is asked for.
TEST(VideoDecodeStream, OnlyWholePicturesWithTheirReferencesAreHandedOn)
{
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	ASSERT_TRUE(IsIdr(units[0]));
	size_t next_idr = 11;
	while (next_idr < units.size() && !IsIdr(units[next_idr]))
		++next_idr;
	ASSERT_LT(next_idr + 5, units.size());
	struct Case {
		const char *what;
		bool incomplete;
		bool missing_frames;
	};
	for (const Case c : {Case{"packets of the unit missing", true, false}, Case{"a unit before it missing", false, true}}) {
		SCOPED_TRACE(c.what);
		Sink sink;
		std::atomic<int> requests{0};
		VideoDecodeStream::Stats stats;
		{
			VideoDecodeStream stream(MakeDecoder(), &sink, 3);
			stream.OnKeyframeNeeded([&requests] { ++requests; });
			for (uint32_t i = 0; i < next_idr + 5; ++i) {
				EncodedAccessUnit u = Unit(units[i], i * 3000, 1);
				u.incomplete = c.incomplete && i == 10;
				u.missing_frames = c.missing_frames && i == 10;
				stream.OnAccessUnit(u);
				// One at a time: the queue never overflows.
				for (int wait = 0; wait < 1000; ++wait) {
					const auto st = stream.GetStats();
					if (st.frames_decoded + st.units_discarded >= i + 1)
						break;
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
				}
			}
			ASSERT_TRUE(sink.WaitFor(10 + 5));
			stats = stream.GetStats();
		}
		std::vector<uint32_t> expected;
		for (uint32_t i = 0; i < next_idr + 5; ++i) {
			if (i < 10 || i >= next_idr)
				expected.push_back(i * 3000);
		}
		std::vector<uint32_t> seen;
		for (const auto &f : sink.seen)
			seen.push_back(f.rtp);
		EXPECT_EQ(seen, expected);
		EXPECT_EQ(stats.units_discarded, next_idr - 10);
		EXPECT_GE(requests.load(), 1);
		EXPECT_EQ(stats.keyframe_requests, static_cast<uint64_t>(requests.load()));
	}
}

// Joining a stream between key frames: nothing is shown before the first key frame.
TEST(VideoDecodeStream, NothingBeforeTheFirstKeyFrame)
{
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	size_t idr = 1;
	while (idr < units.size() && !IsIdr(units[idr]))
		++idr;
	ASSERT_LT(idr + 3, units.size());
	Sink sink;
	std::atomic<int> requests{0};
	{
		VideoDecodeStream stream(MakeDecoder(), &sink, 3);
		stream.OnKeyframeNeeded([&requests] { ++requests; });
		for (uint32_t i = 1; i < idr + 3; ++i) {
			stream.OnAccessUnit(Unit(units[i], i * 3000, 1));
			for (int wait = 0; wait < 1000; ++wait) {
				const auto st = stream.GetStats();
				if (st.frames_decoded + st.units_discarded >= i)
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
		}
		ASSERT_TRUE(sink.WaitFor(3));
	}
	EXPECT_EQ(sink.seen.size(), 3u);
	EXPECT_EQ(sink.seen.front().rtp, idr * 3000);
	EXPECT_GE(requests.load(), 1);
}

TEST(VideoDecodeStream, NoFrameAfterDestruction)
{
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	Sink sink;
	{
		VideoDecodeStream stream(MakeDecoder(), &sink, 2);
		for (uint32_t i = 0; i < 10; ++i)
			stream.OnAccessUnit(Unit(units[i], i * 3000, 0));
	}
	const int after = sink.calls.load();
	std::this_thread::sleep_for(std::chrono::milliseconds(150));
	EXPECT_EQ(sink.calls.load(), after);
}

// Another stream (the sender's newer track) has an RTP clock of another origin: its units are
// timed from their own first one, so neither the picture nor the sound held with it waits for the
// distance between the two clocks.
TEST(VideoDecodeStream, AnotherStreamIsTimedFromItsOwnStart)
{
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	size_t idr = 1;
	while (idr < units.size() && !IsIdr(units[idr]))
		++idr;
	ASSERT_LT(idr + 10, units.size());
	Sink sink;
	auto sync = std::make_shared<PlayoutSync>();
	// Arrivals paced at 30 frames a second from now on, each frame fed before it arrives.
	const int64_t base = VideoDecodeStream::NowUs();
	std::vector<int64_t> arrivals;
	{
		VideoDecodeStream stream(MakeDecoder(), &sink, 3);
		stream.SyncWith(sync);
		for (uint32_t i = 0; i < idr + 10; ++i) {
			const bool second = i >= idr;
			// The second stream's clock stands a quarter of its range behind the first's.
			const uint32_t rtp = second ? 0xC0000000u + (i - idr) * 3000 + 1234567 : i * 3000;
			EncodedAccessUnit unit = Unit(units[i], rtp, base + i * 33333);
			unit.new_stream = i == idr;
			arrivals.push_back(unit.first_packet_arrival_us);
			stream.OnAccessUnit(unit);
			ASSERT_TRUE(sink.WaitFor(i + 1)) << i;
		}
	}
	// Paced arrivals measure no jitter: each frame is due at its arrival. Measured against the
	// first clock, the second stream's frames would wait the longest adaptive delay (200 ms), and
	// its sound hours. A slow machine can only make a frame late by the time the test has run.
	const int64_t ran_us = VideoDecodeStream::NowUs() - base;
	for (size_t i = idr; i < sink.seen.size(); ++i)
		EXPECT_LT(sink.seen[i].timestamp_us - arrivals[i], 100000) << i;
	EXPECT_LE(sync->video_lateness_us.load(), ran_us);
}

// At a switch to another track, nothing of the new track is decoded before its key frame and
// nothing of the old one after the new one's first unit: a unit of the old track that comes late
// (its thread checked the selection just before the new track took over) is dropped, and so is
// every unit before the key frame, and none of them moves the lateness the sound waits on. The
// new track sends another size, or the same, with its first units' frame numbers following the
// old track's last (which the decoder would decode against the old track's pictures).
TEST(VideoDecodeStream, AtASwitchNeitherTrackIsDecodedOutOfItsTurn)
{
	const auto old_units = test::LoadAccessUnits("smpte_1280x720.h264");
	ASSERT_FALSE(IsIdr(old_units[10]));
	struct Track {
		const char *fixture;
		int width;
		size_t joined_at; // four units before a key frame come first
	};
	struct Intruder {
		const char *what;
		bool old_unit_late;  // the old track's next unit, after the new one's key frame
		bool discarded_late; // a unit of the new track before its key frame, 10 s late
	};
	for (const Track track : {Track{"smpte_1920x1080.h264", 1920, 56}, Track{"smpte_1280x720.h264", 1280, 70}}) {
		const auto new_units = test::LoadAccessUnits(track.fixture);
		size_t idr = track.joined_at + 4;
		while (idr < new_units.size() && !IsIdr(new_units[idr]))
			++idr;
		ASSERT_LT(idr + 5, new_units.size());
		std::vector<size_t> fed_new = {track.joined_at, track.joined_at + 1, track.joined_at + 2, track.joined_at + 3};
		for (size_t j = idr; j < idr + 5; ++j)
			fed_new.push_back(j);
		for (size_t k = 0; k < 4; ++k)
			ASSERT_FALSE(IsIdr(new_units[fed_new[k]]));
		for (const Intruder c : {Intruder{"the old track's unit comes late", true, false},
					 Intruder{"a unit discarded before the key frame arrives late", false, true}}) {
			SCOPED_TRACE(std::string(track.fixture) + ": " + c.what);
			Sink sink;
			auto sync = std::make_shared<PlayoutSync>();
			int64_t most_late = 0;
			int64_t longest_wait = 0;
			std::vector<std::pair<uint32_t, int>> expected;
			VideoDecodeStream::Stats stats;
			{
				VideoDecodeStream stream(MakeDecoder(), &sink, 3);
				stream.SyncWith(sync);
				size_t fed = 0;
				// Each unit arrives as it is fed, one at a time, its RTP time following the
				// clock: nothing is late by the pacing, and a frame is only ever late by the
				// time its own decode took, which the feed measures.
				auto feed = [&](EncodedAccessUnit u, int64_t clock_base, uint32_t clock_origin,
						uint64_t generation, int64_t late_us) {
					const int64_t arrival = VideoDecodeStream::NowUs();
					u.rtp_timestamp = clock_origin + static_cast<uint32_t>((arrival - clock_base) * 90 / 1000);
					u.first_packet_arrival_us = arrival + late_us;
					u.generation = generation;
					stream.OnAccessUnit(u);
					++fed;
					for (int wait = 0; wait < 1000; ++wait) {
						const auto st = stream.GetStats();
						if (st.frames_decoded + st.units_discarded >= fed &&
						    st.frames_delivered >= st.frames_decoded)
							break;
						std::this_thread::sleep_for(std::chrono::milliseconds(10));
					}
					longest_wait = std::max(longest_wait, VideoDecodeStream::NowUs() - arrival);
					most_late = std::max(most_late, sync->video_lateness_us.load());
					return u.rtp_timestamp;
				};
				const int64_t old_base = VideoDecodeStream::NowUs();
				for (uint32_t i = 0; i < 10; ++i) {
					EncodedAccessUnit u = Unit(old_units[i], 0, 0);
					u.new_stream = i == 0;
					expected.emplace_back(feed(u, old_base, 0, 1, 0), 1280);
				}
				// The new track's clock stands a quarter of its range from the old one's.
				const int64_t new_base = VideoDecodeStream::NowUs();
				for (size_t k = 0; k < fed_new.size(); ++k) {
					const size_t j = fed_new[k];
					EncodedAccessUnit u = Unit(new_units[j], 0, 0);
					u.new_stream = k == 0;
					u.missing_frames = k == 4 && j != fed_new[3] + 1;
					const uint32_t rtp =
					    feed(u, new_base, 0xC0000000u, 2, c.discarded_late && k == 2 ? 10000000 : 0);
					if (k >= 4)
						expected.emplace_back(rtp, track.width);
					if (c.old_unit_late && j == idr)
						feed(Unit(old_units[10], 0, 0), old_base, 0, 1, 0);
				}
				EXPECT_TRUE(sink.WaitFor(10 + 5));
				stats = stream.GetStats();
			}
			std::vector<std::pair<uint32_t, int>> seen;
			for (const auto &f : sink.seen)
				seen.emplace_back(f.rtp, f.w);
			EXPECT_EQ(seen, expected);
			EXPECT_EQ(stats.frames_decoded, expected.size());
			EXPECT_EQ(stats.units_discarded, 4u + (c.old_unit_late ? 1 : 0));
			// Against the other clock, or with the late arrival of a unit never shown, the sound
			// would wait minutes or most of a second more than the slowest decode (the clock's
			// rounding is a few microseconds).
			EXPECT_LT(most_late, longest_wait + 1000) << "slowest decode " << longest_wait << " us";
		}
	}
}

// What the stream's decoder was given, and a gate that can hold its first decode. The stream
// drops its decoder as its thread ends: this outlives it.
struct DecoderProbe {
	std::mutex mutex;
	std::condition_variable cv;
	bool hold_first = false;
	bool holding = false;
	std::vector<std::pair<uint32_t, bool>> calls; // RTP timestamp, flagged as following a gap

	bool WaitHolding()
	{
		std::unique_lock<std::mutex> lock(mutex);
		return cv.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
	}
	void Open()
	{
		std::lock_guard<std::mutex> lock(mutex);
		hold_first = false;
		cv.notify_all();
	}
};

class ProbedDecoder final : public VideoDecoder {
public:
	explicit ProbedDecoder(std::shared_ptr<DecoderProbe> probe) : probe_(std::move(probe)) {}
	bool Configure(const Settings &s) override { return inner_->Configure(s); }
	int32_t Decode(const EncodedImage &in, int64_t t) override { return Decode(in, false, t); }
	int32_t Decode(const EncodedImage &in, bool missing, int64_t t) override
	{
		{
			std::unique_lock<std::mutex> lock(probe_->mutex);
			probe_->calls.emplace_back(in.rtp_timestamp, missing);
			probe_->holding = probe_->hold_first;
			probe_->cv.notify_all();
			probe_->cv.wait(lock, [&] { return !probe_->hold_first; });
		}
		return inner_->Decode(in, missing, t);
	}
	int32_t RegisterDecodeCompleteCallback(DecodedImageCallback *cb) override
	{
		return inner_->RegisterDecodeCompleteCallback(cb);
	}
	int32_t Release() override { return inner_->Release(); }
	DecoderInfo GetDecoderInfo() const override { return inner_->GetDecoderInfo(); }

private:
	std::shared_ptr<DecoderProbe> probe_;
	std::unique_ptr<VideoDecoder> inner_ = MakeDecoder();
};

// Waits until the stream has dealt with every unit fed so far.
void WaitDealtWith(VideoDecodeStream &stream, uint64_t fed)
{
	for (int wait = 0; wait < 1000; ++wait) {
		const auto st = stream.GetStats();
		if (st.frames_decoded + st.units_discarded + st.units_dropped >= fed)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

// A decoder that falls behind loses the oldest unit queued: the unit after it refers to it and is
// not decoded, and no picture is shown until the next key frame. When the unit lost started
// another stream (another track's clock), the stream's timing starts anew all the same.
TEST(VideoDecodeStream, AfterAUnitLostToABacklogOnlyWholePictures)
{
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	size_t idr = 1;
	while (idr < units.size() && !IsIdr(units[idr]))
		++idr;
	const size_t burst = VideoDecodeStream::kQueueSlots + 1;
	ASSERT_GT(idr, burst + 2);
	ASSERT_LT(idr + 3, units.size());
	for (const bool lost_starts_stream : {false, true}) {
		SCOPED_TRACE(lost_starts_stream ? "the unit lost starts another stream" : "a unit of the stream lost");
		auto probe = std::make_shared<DecoderProbe>();
		probe->hold_first = true;
		auto sync = std::make_shared<PlayoutSync>();
		const int64_t base = VideoDecodeStream::NowUs();
		// From the unit lost on, the other stream's clock, a quarter of its range away.
		const auto unit = [&](uint32_t i) {
			const uint32_t clock = lost_starts_stream && i > 0 ? 0xC0000000u : 0;
			EncodedAccessUnit u = Unit(units[i], clock + i * 3000, base + static_cast<int64_t>(i) * 33333);
			u.new_stream = i == 0 || (lost_starts_stream && i == 1);
			return u;
		};
		Sink sink;
		VideoDecodeStream::Stats stats;
		{
			VideoDecodeStream stream(std::make_unique<ProbedDecoder>(probe), &sink, 3);
			stream.SyncWith(sync);
			// The first unit's decode is held while one unit more than the queue holds comes.
			stream.OnAccessUnit(unit(0));
			ASSERT_TRUE(probe->WaitHolding());
			for (uint32_t i = 1; i <= burst; ++i)
				stream.OnAccessUnit(unit(i));
			ASSERT_EQ(stream.GetStats().units_dropped, 1u);
			probe->Open();
			WaitDealtWith(stream, burst + 1);
			for (uint32_t i = burst + 1; i < idr + 3; ++i) {
				stream.OnAccessUnit(unit(i));
				WaitDealtWith(stream, i + 1);
			}
			EXPECT_TRUE(sink.WaitFor(4));
			stats = stream.GetStats();
		}
		std::vector<uint32_t> seen;
		for (const auto &f : sink.seen)
			seen.push_back((f.rtp & 0x3fffffffu) / 3000);
		// The encoder's pictures each refer to the one before (one reference, no B-frames).
		EXPECT_EQ(seen, (std::vector<uint32_t>{0, static_cast<uint32_t>(idr), static_cast<uint32_t>(idr + 1),
						       static_cast<uint32_t>(idr + 2)}));
		EXPECT_EQ(stats.units_dropped, 1u);
		// Paced arrivals from the test's start: a slow machine can make the picture late by
		// the time the test has run, never by the distance between the two clocks.
		EXPECT_LE(sync->video_lateness_us.load(), VideoDecodeStream::NowUs() - base);
	}
}

// A key frame needs nothing before it: after a gap it goes to the decoder as the start it is, so
// that a hybrid decoder keeps it on the path that decodes the units after it.
TEST(VideoDecodeStream, AKeyFrameAfterAGapIsDecodedAsAStart)
{
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	size_t idr = 1;
	while (idr < units.size() && !IsIdr(units[idr]))
		++idr;
	ASSERT_LT(idr + 3, units.size());
	auto probe = std::make_shared<DecoderProbe>();
	Sink sink;
	{
		VideoDecodeStream stream(std::make_unique<ProbedDecoder>(probe), &sink, 3);
		// The units between the fifth and the key frame never come.
		std::vector<uint32_t> fed = {0, 1, 2, 3, 4};
		for (uint32_t i = idr; i < idr + 3; ++i)
			fed.push_back(i);
		for (uint32_t i : fed) {
			EncodedAccessUnit u = Unit(units[i], i * 3000, 1);
			u.missing_frames = i == idr;
			stream.OnAccessUnit(u);
		}
		ASSERT_TRUE(sink.WaitFor(fed.size()));
	}
	ASSERT_EQ(probe->calls.size(), 8u);
	for (const auto &[rtp, missing] : probe->calls)
		EXPECT_FALSE(missing) << "unit at " << rtp;
	EXPECT_EQ(sink.seen.size(), 8u);
}

TEST(VideoDecodeStream, PresetDelays)
{
	EXPECT_EQ(VideoDecodeStream::PresetDelayUs(0), 15000);
	EXPECT_EQ(VideoDecodeStream::PresetDelayUs(1), 35000);
	EXPECT_EQ(VideoDecodeStream::PresetDelayUs(2), 60000);
	EXPECT_EQ(VideoDecodeStream::PresetDelayUs(3), -1);
	EXPECT_EQ(VideoDecodeStream::PresetDelayUs(-1), -1);
}

} // namespace
} // namespace relmux
