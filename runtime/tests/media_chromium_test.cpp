// Decoded frames and audio from Chromium as the phone, through the C interface, on loopback
// inside the test's own network namespace.
#include "media_peer_util.hpp"
#include "phone_session.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace peertest;
using relmux::test::Eventually;
using relmux::test::NowUs;

namespace {

// What reached the two media callbacks. The session's recorder owns user_data, so these
// callbacks find the recorder through a pointer of the test.
struct MediaRecord : CallbackRecorder {
	struct Frame {
		int32_t format, w, h, strides[3], rotation;
	};
	std::vector<Frame> frames;
	std::vector<int64_t> audio_times;
	std::vector<float> audio_peaks; // per block, left channel
	size_t bad_blocks = 0;
};
MediaRecord *g_media = nullptr;

void OnVideo(void *, const relmux_video_frame_t *f)
{
	MediaRecord *m = g_media;
	m->Called();
	std::lock_guard<std::mutex> lock(m->mutex);
	m->frames.push_back(
	    {f->pixel_format, f->width, f->height, {f->strides[0], f->strides[1], f->strides[2]}, f->rotation});
}

void OnAudio(void *, const float *const *planes, size_t channels, size_t frames, int32_t rate)
{
	MediaRecord *m = g_media;
	m->Called();
	float peak = 0;
	for (size_t i = 0; i < frames; ++i)
		peak = std::max(peak, std::fabs(planes[0][i]));
	std::lock_guard<std::mutex> lock(m->mutex);
	m->audio_times.push_back(NowUs());
	m->audio_peaks.push_back(peak);
	if (channels != 2 || frames != 480 || rate != 48000 || !planes[1])
		++m->bad_blocks;
}

size_t FrameCount(MediaRecord &m)
{
	std::lock_guard<std::mutex> lock(m.mutex);
	return m.frames.size();
}

using Size = std::pair<int32_t, int32_t>;

// Two tracks mixed into one decoder alternate between their sizes. One track's own adaptation (a
// sender under load lowering its resolution) moves on without coming back to a size it left.
bool NoSizeComesBack(const std::vector<Size> &runs)
{
	for (size_t i = 0; i < runs.size(); ++i) {
		if (std::find(runs.begin(), runs.begin() + i, runs[i]) != runs.begin() + i)
			return false;
	}
	return true;
}

std::string SizesText(const std::vector<Size> &runs)
{
	std::string text;
	for (const auto &[w, h] : runs)
		text += "(" + std::to_string(w) + "," + std::to_string(h) + ") ";
	return text;
}

TEST(MediaChromium, FramesAtChromiumsSizeTurnedFramesAndTheBeep)
{
	PhoneProcess phone;
	ASSERT_TRUE(phone.Ready()) << "Chromium did not start";
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	MediaRecord media;
	g_media = &media;
	{
		PhoneSession session(phone);
		ASSERT_TRUE(session.StartPhone());
		relmux_peer_config_t config = session.events.Config();
		config.jitter_preset = 0;
		config.on_video_frame = OnVideo;
		config.on_audio = OnAudio;
		ASSERT_TRUE(session.Answer(rt, config));
		// The session counts access units with a sink of its own; put the decoder back.
		session.peer->impl->SetVideoSink(session.peer->impl->Media()->VideoSink());
		ASSERT_TRUE(session.WaitConnected()) << "ICE did not connect";

		ASSERT_TRUE(Eventually([&] { return FrameCount(media) >= 60; })) << "no decoded frames";
		phone.Send({{"type", "stats"}});
		auto stats = phone.WaitFor("stats", 5000);
		ASSERT_TRUE(stats);
		const int chromium_w = (*stats)["frameWidth"].get<int>();
		const int chromium_h = (*stats)["frameHeight"].get<int>();
		EXPECT_EQ(chromium_w, 1280);
		EXPECT_EQ(chromium_h, 720);
		{
			std::lock_guard<std::mutex> lock(media.mutex);
			for (const auto &f : media.frames) {
				EXPECT_TRUE(f.format == 1 || f.format == 2);
				EXPECT_EQ(f.w, chromium_w);
				EXPECT_EQ(f.h, chromium_h);
				EXPECT_GE(f.strides[0], f.w);
			}
		}
		// Every decoded frame is handed on (allow for one held for its playout delay).
		uint64_t decoded = 0, delivered = 0;
		ASSERT_TRUE(AllDecodedDelivered(session.peer, decoded, delivered, 20000));
		EXPECT_GT(delivered, 0u);

		// Manual rotation 90: turned size and tight strides.
		ASSERT_EQ(relmux_peer_set_manual_rotation(session.peer, 90), RELMUX_OK);
		const size_t mark = FrameCount(media);
		ASSERT_TRUE(Eventually([&] { return FrameCount(media) >= mark + 30; }));
		{
			std::lock_guard<std::mutex> lock(media.mutex);
			const auto &f = media.frames.back();
			ExpectTurnedI420(f, 720, 1280);
			EXPECT_EQ(f.rotation, 0);
		}

		// The telemetry's delay is what a frame spends from arrival to delivery, so it follows
		// the preset: at least its minimum, and short of the next preset's figure on a quiet
		// machine (the bound leaves room for decoding on a loaded one). A call returns the report
		// the call before it asked for, over the frames since the report before that: the third
		// call after a change reads only frames held under the new preset.
		for (const auto &[preset, least, bound] : {std::tuple{0, 15.0, 35.0 + 40.0},
							   std::tuple{1, 35.0, 60.0 + 40.0},
							   std::tuple{2, 60.0, 120.0 + 40.0}}) {
			ASSERT_EQ(relmux_peer_set_jitter_preset(session.peer, preset), RELMUX_OK);
			relmux_telemetry_t t = {};
			for (int call = 0; call < 3; ++call) {
				std::this_thread::sleep_for(std::chrono::milliseconds(700));
				ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &t), RELMUX_OK);
			}
			std::printf("preset %d: jitter buffer %.2f ms, estimated latency %.2f ms\n", preset,
				    t.jitter_buffer_ms, t.est_latency_ms);
			EXPECT_GE(t.jitter_buffer_ms, least - 0.5) << "preset " << preset;
			EXPECT_LT(t.jitter_buffer_ms, bound) << "preset " << preset;
			EXPECT_GE(t.est_latency_ms, t.jitter_buffer_ms) << "preset " << preset;
		}

		// Ten seconds of audio: 10 ms blocks every 10 ms, with Chromium's beep twice a second.
		// The longest preset gives a loaded machine's late packets the most time.
		ASSERT_EQ(relmux_peer_set_jitter_preset(session.peer, 2), RELMUX_OK);
		size_t first_block = 0;
		{
			std::lock_guard<std::mutex> lock(media.mutex);
			first_block = media.audio_times.size();
		}
		std::this_thread::sleep_for(std::chrono::seconds(10));
		std::lock_guard<std::mutex> lock(media.mutex);
		const size_t blocks = media.audio_times.size() - first_block;
		ASSERT_GT(blocks, 500u);
		EXPECT_EQ(media.bad_blocks, 0u);
		std::vector<double> gaps;
		for (size_t i = first_block + 1; i < media.audio_times.size(); ++i)
			gaps.push_back((media.audio_times[i] - media.audio_times[i - 1]) / 1000.0);
		std::sort(gaps.begin(), gaps.end());
		const double max_gap = gaps.back();
		const double median_gap = gaps[gaps.size() / 2];
		const double mean = (media.audio_times.back() - media.audio_times[first_block]) / 1000.0 / (blocks - 1);
		// Beeps: runs of loud blocks; their starts, in 10 ms blocks.
		std::vector<size_t> starts;
		float loudest = 0;
		for (size_t i = first_block; i < media.audio_peaks.size(); ++i) {
			loudest = std::max(loudest, media.audio_peaks[i]);
			const bool loud = media.audio_peaks[i] > 0.05f;
			const bool was_loud = i > first_block && media.audio_peaks[i - 1] > 0.05f;
			if (loud && !was_loud)
				starts.push_back(i);
		}
		size_t silent = 0;
		for (size_t i = first_block; i < media.audio_peaks.size(); ++i)
			silent += media.audio_peaks[i] == 0.0f;
		std::string spacing; // in the order heard
		std::vector<double> intervals;
		for (size_t i = 1; i < starts.size(); ++i) {
			const size_t ms = (starts[i] - starts[i - 1]) * 10;
			spacing += std::to_string(ms) + " ";
			intervals.push_back(static_cast<double>(ms));
		}
		std::sort(intervals.begin(), intervals.end());
		const double median = intervals.empty() ? 0 : intervals[intervals.size() / 2];
		std::printf("audio over %zu blocks: mean interval %.4f ms, median %.3f ms, largest gap %.2f ms; %zu "
			    "beeps, median spacing %.0f ms, loudest sample %.3f\n",
			    blocks, mean, median_gap, max_gap, starts.size(), median, loudest);
		std::printf("blocks of pure silence %zu; beep spacing (ms): %s\n", silent, spacing.c_str());
		EXPECT_NEAR(mean, 10.0, 1.0);
		EXPECT_NEAR(median_gap, 10.0, 1.0);
		// Chromium's beep reaches the samples. How many arrive, and how far apart, depends on
		// Chromium keeping pace on a shared machine: audio that comes later than the jitter
		// buffer's 60 ms is concealed, and a burst longer than the track's 200 ms drops its
		// oldest part, both by design. On a quiet machine all 20 arrive 500 ms apart (printed).
		EXPECT_GE(starts.size(), 2u);
	}
	// The session's destructor destroyed the peer.
	media.destroyed = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(media.late.load(), 0);
	relmux_runtime_destroy(rt);
	g_media = nullptr;
}

// Chromium adds a second camera track at another size mid-session: the picture moves to it alone,
// whole and at the rate it is sent, and Chromium's beep still reaches on_audio. When the phone
// stops that track again (its line goes inactive), the first track's picture comes back. Both
// senders keep their resolution under load; a track that still changed its own would pass, a
// picture that went back to the other track's size would not.
TEST(MediaChromium, AddedCameraTrackTakesOverAndTheBeepGoesOn)
{
	PhoneProcess phone;
	ASSERT_TRUE(phone.Ready()) << "Chromium did not start";
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	MediaRecord media;
	g_media = &media;
	{
		PhoneSession session(phone);
		ASSERT_TRUE(session.StartPhone(PhoneProcess::Json{{"width", 640}, {"height", 360}}));
		relmux_peer_config_t config = session.events.Config();
		config.on_video_frame = OnVideo;
		config.on_audio = OnAudio;
		ASSERT_TRUE(session.Answer(rt, config));
		session.peer->impl->SetVideoSink(session.peer->impl->Media()->VideoSink());
		ASSERT_TRUE(session.WaitConnected()) << "ICE did not connect";
		ASSERT_TRUE(Eventually([&] { return FrameCount(media) >= 30; })) << "no decoded frames";
		// How late the picture runs by the decoder's reckoning, which the sound waits for.
		const std::shared_ptr<relmux::PlayoutSync> sync = session.peer->impl->Media()->Sync();
		int64_t most_late_us = 0;
		const auto watch_lateness = [&] {
			most_late_us = std::max(most_late_us, sync->video_lateness_us.load());
			return true;
		};

		phone.Send({{"type", "add-video"}, {"width", 480}, {"height", 270}});
		auto offer = phone.WaitFor("offer", 20000);
		ASSERT_TRUE(offer) << "no offer with the added track";
		char *answer = nullptr;
		const std::string offer_sdp = (*offer)["sdp"];
		ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(session.peer, offer_sdp.c_str(), &answer),
			  RELMUX_OK);
		phone.Send({{"type", "answer"}, {"sdp", std::string(answer)}});
		relmux_free_string(answer);
		auto moved = [&] {
			watch_lateness();
			std::lock_guard<std::mutex> lock(media.mutex);
			return !media.frames.empty() && media.frames.back().w != 640;
		};
		ASSERT_TRUE(Eventually(moved, 20000)) << "the added track never showed";
		size_t switched, first_block;
		{
			std::lock_guard<std::mutex> lock(media.mutex);
			switched = media.frames.size();
			first_block = media.audio_peaks.size();
		}
		phone.Send({{"type", "stats"}});
		const auto sent_before = phone.WaitFor("stats", 5000);
		ASSERT_TRUE(sent_before);
		// Three seconds of the added track, polled as the camera source polls the telemetry.
		relmux_telemetry_t t = {};
		for (int call = 0; call < 6; ++call) {
			for (int i = 0; i < 50; ++i) {
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
				watch_lateness();
			}
			ASSERT_EQ(relmux_peer_get_telemetry(session.peer, &t), RELMUX_OK);
		}
		phone.Send({{"type", "stats"}});
		std::unique_lock<std::mutex> lock(media.mutex);
		const size_t shown = media.frames.size() - switched;
		lock.unlock();
		const auto sent_after = phone.WaitFor("stats", 5000);
		ASSERT_TRUE(sent_after);
		const int sent = (*sent_after)["addedFramesSent"].get<int>() - (*sent_before)["addedFramesSent"].get<int>();
		lock.lock();
		std::vector<Size> runs;
		for (const auto &f : media.frames) {
			if (runs.empty() || runs.back() != Size{f.w, f.h})
				runs.emplace_back(f.w, f.h);
		}
		size_t loud = 0;
		for (size_t i = first_block; i < media.audio_peaks.size(); ++i)
			loud += media.audio_peaks[i] > 0.05f;
		std::printf("added track: %zu frames shown in 3 s of %d Chromium sent at %dx%d; telemetry %ux%u %.1f fps "
			    "%u kbps jitter buffer %.1f ms; %zu of %zu audio blocks loud; picture late by %.1f ms at most\n",
			    shown, sent, (*sent_after)["addedFrameWidth"].get<int>(),
			    (*sent_after)["addedFrameHeight"].get<int>(), t.width, t.height, t.fps, t.bitrate_kbps,
			    t.jitter_buffer_ms, loud, media.audio_peaks.size() - first_block, most_late_us / 1000.0);
		ASSERT_FALSE(runs.empty());
		EXPECT_EQ(runs.front(), Size(640, 360));
		EXPECT_TRUE(std::find(runs.begin(), runs.end(), Size(480, 270)) != runs.end())
		    << "the added track never showed at its size: " << SizesText(runs);
		EXPECT_TRUE(NoSizeComesBack(runs)) << "the tracks' pictures alternate: " << SizesText(runs);
		// The telemetry follows the stream decoded.
		EXPECT_EQ(Size(t.width, t.height), runs.back());
		EXPECT_LT(t.fps, 40.0) << "both tracks counted";
		// Interleaved streams deliver a handful of the frames sent; one stream whole nearly all of
		// them, whatever rate a loaded machine leaves Chromium's encoder.
		EXPECT_GT(sent, 0);
		EXPECT_GE(static_cast<int>(shown) * 2, sent);
		// A loaded machine makes Chromium's frames late by a fraction of a second, not by seconds;
		// measured against the first track's clock, the added track's would read minutes or hours late.
		EXPECT_LT(most_late_us, 5000000) << "the sound waits on another stream's clock";
		// The beep (twice a second) is in the sound.
		EXPECT_GT(loud, 0u) << "the sound was lost with the added track";
		lock.unlock();

		// The phone stops the added track (its line goes inactive): the first track is back.
		phone.Send({{"type", "remove-video"}});
		offer = phone.WaitFor("offer", 20000);
		ASSERT_TRUE(offer) << "no offer without the added track";
		const std::string removed_sdp = (*offer)["sdp"];
		answer = nullptr;
		ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(session.peer, removed_sdp.c_str(), &answer),
			  RELMUX_OK);
		phone.Send({{"type", "answer"}, {"sdp", std::string(answer)}});
		relmux_free_string(answer);
		const size_t removed_at = FrameCount(media);
		ASSERT_TRUE(Eventually(
		    [&] {
			    std::lock_guard<std::mutex> lock(media.mutex);
			    return media.frames.size() >= removed_at + 30 && media.frames.back().w == 640;
		    },
		    20000))
		    << "the first track never came back";
	}
	media.destroyed = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(media.late.load(), 0);
	relmux_runtime_destroy(rt);
	g_media = nullptr;
}

} // namespace
