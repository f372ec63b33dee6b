// What a viewer sees and hears, under each jitter preset: a webrtcbin sender over loopback paints
// its frame counter into every 1280x720 frame (frame_marks.hpp), flashes once a second and clicks
// in its audio at the flash's capture time. Every frame handed to on_video_frame must read whole,
// and the click must reach on_audio with the flash.
#include "frame_marks.hpp"
#include "media_peer_util.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace peertest;
using relmux::test::Eventually;
using relmux::test::NowUs;

namespace {

struct Record : CallbackRecorder {
	size_t frames = 0;
	size_t whole = 0;
	std::vector<int64_t> flashes; // callback time of each flash's first frame
	bool in_flash = false;
	std::vector<int64_t> clicks; // time of each click's first loud sample
	int64_t quiet_since_us = 0;
	bool in_click = false;

	static void OnVideo(void *user, const relmux_video_frame_t *f)
	{
		auto *self = static_cast<Record *>(user);
		const int64_t now = NowUs();
		self->Called();
		const bool whole = marks::Read(f->planes[0], f->strides[0], f->width, f->height).has_value();
		const bool flash = marks::IsFlash(f->planes[0], f->strides[0], f->width, f->height);
		std::lock_guard<std::mutex> lock(self->mutex);
		++self->frames;
		self->whole += whole;
		// Flashes come a second apart; a bright box again within half a second is the same one.
		if (flash && !self->in_flash && (self->flashes.empty() || now - self->flashes.back() > 500000))
			self->flashes.push_back(now);
		self->in_flash = flash;
	}
	static void OnAudio(void *user, const float *const *planes, size_t, size_t frames, int32_t)
	{
		auto *self = static_cast<Record *>(user);
		const int64_t now = NowUs();
		self->Called();
		std::lock_guard<std::mutex> lock(self->mutex);
		for (size_t i = 0; i < frames; ++i) {
			const bool loud = std::fabs(planes[0][i]) > 0.2f;
			// When the block holding the sample reached the callback.
			const int64_t t = now;
			if (loud && !self->in_click) {
				self->in_click = true;
				self->clicks.push_back(t);
			} else if (!loud && self->in_click) {
				if (self->quiet_since_us == 0)
					self->quiet_since_us = t;
				if (t - self->quiet_since_us > 100000)
					self->in_click = false;
			}
			if (loud)
				self->quiet_since_us = 0;
		}
	}
};

double Median(std::vector<double> v)
{
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

struct Outcome {
	size_t frames = 0, whole = 0;
	size_t flashes = 0, clicks = 0;
	std::vector<double> offsets_ms; // click minus flash
	double delay_ms = 0;            // the telemetry's figure
};

Outcome RunSession(relmux_runtime_t *rt, int32_t preset, int seconds)
{
	Outcome out;
	PeerEvents events;
	Record record;
	EventsAndMedia<Record> both{&events, &record};
	relmux_peer_config_t config = both.Config(preset);

	relmux_peer_t *peer = nullptr;
	EXPECT_EQ(relmux_peer_create(rt, &config, &peer), RELMUX_OK);
	if (!peer)
		return out;
	{
		WebRtcSender sender({"norvane-cam-ctrl"}, false, WebRtcSender::Media::kMarked);
		CandidateRelay relay(peer);
		AnswerSender(peer, events, sender, relay);
		EXPECT_TRUE(Eventually([&] {
			std::lock_guard<std::mutex> lock(record.mutex);
			return record.frames >= 30;
		})) << "no frames";
		std::this_thread::sleep_for(std::chrono::seconds(seconds));
		relmux_telemetry_t t = {};
		relmux_peer_get_telemetry(peer, &t);
		std::this_thread::sleep_for(std::chrono::milliseconds(600));
		relmux_peer_get_telemetry(peer, &t);
		out.delay_ms = t.jitter_buffer_ms;
		relay.Detach();
		relmux_peer_destroy(peer);
		record.destroyed = true;
		events.destroyed = true;
	}
	std::lock_guard<std::mutex> lock(record.mutex);
	out.frames = record.frames;
	out.whole = record.whole;
	out.flashes = record.flashes.size();
	out.clicks = record.clicks.size();
	for (int64_t flash : record.flashes) {
		double best = NAN;
		for (int64_t click : record.clicks) {
			const double d = (click - flash) / 1000.0;
			if (std::fabs(d) < 400 && (std::isnan(best) || std::fabs(d) < std::fabs(best)))
				best = d;
		}
		if (!std::isnan(best))
			out.offsets_ms.push_back(best);
	}
	EXPECT_EQ(record.late.load(), 0);
	EXPECT_EQ(events.late_callbacks.load(), 0);
	return out;
}

// Each preset's minimum delay, 0 for adaptive.
double PresetMs(int32_t preset)
{
	return preset == 0 ? 15 : preset == 1 ? 35 : preset == 2 ? 60 : 0;
}

TEST(MediaMarked, WholeFramesAndSoundWithPictureAtEveryPreset)
{
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	for (int32_t preset : {0, 1, 2, 3}) {
		const Outcome o = RunSession(rt, preset, 8);
		std::string offsets;
		for (double d : o.offsets_ms)
			offsets += std::to_string(static_cast<int>(std::lround(d))) + " ";
		const double median = Median(o.offsets_ms);
		std::printf("preset %d: %zu frames, %.1f %% whole; delay %.1f ms; %zu flashes, %zu clicks; click after "
			    "flash, median %.1f ms (each: %s)\n",
			    preset, o.frames, o.frames ? 100.0 * o.whole / o.frames : 0.0, o.delay_ms, o.flashes, o.clicks,
			    median, offsets.c_str());
		// A frame that reaches the callback is whole; one that cannot be completed is dropped.
		EXPECT_GE(o.frames, 60u) << "preset " << preset;
		EXPECT_EQ(o.whole, o.frames) << "preset " << preset;
		// The preset's delay is kept.
		EXPECT_GE(o.delay_ms, PresetMs(preset) - 1.0) << "preset " << preset;
		// Sound with picture: the click reaches on_audio within 10 ms of the flash.
		EXPECT_GE(o.offsets_ms.size(), 3u) << "preset " << preset;
		if (!o.offsets_ms.empty()) {
			EXPECT_LE(std::fabs(median), 10.0) << "preset " << preset;
		}
	}
	relmux_runtime_destroy(rt);
}

} // namespace
