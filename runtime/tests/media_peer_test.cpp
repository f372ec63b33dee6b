// Decoded frames and audio through the C interface, from a webrtcbin sender over loopback.
#include "media_peer_util.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace peertest;

namespace {

// The sender's added track shows checkers of 8 pixels, their luma 81 and 145 in turn from a dark
// one in the corner: a picture put together with another picture's blocks breaks the pattern.
bool ShowsCheckers(const relmux_video_frame_t *f)
{
	if (f->pixel_format != 2)
		return false;
	for (int cy = 0; cy < f->height / 8; ++cy) {
		for (int cx = 0; cx < f->width / 8; ++cx) {
			int sum = 0;
			for (int y = cy * 8 + 2; y < cy * 8 + 6; ++y) {
				for (int x = cx * 8 + 2; x < cx * 8 + 6; ++x)
					sum += f->planes[0][static_cast<size_t>(y) * f->strides[0] + x];
			}
			if ((sum / 16 > 113) != ((cx + cy) % 2 == 1))
				return false;
		}
	}
	return true;
}

struct Media : CallbackRecorder {
	struct Frame {
		int32_t format, w, h, strides[3], rotation, matrix, range;
		bool third_plane;
		int64_t timestamp_us;
		bool checkers;
	};
	std::vector<Frame> frames;
	size_t audio_blocks = 0;
	size_t bad_blocks = 0;
	size_t loud_blocks = 0; // blocks that reach a tenth of full scale
	float peak = 0;

	static void OnVideo(void *user, const relmux_video_frame_t *f)
	{
		auto *self = static_cast<Media *>(user);
		self->Called();
		std::lock_guard<std::mutex> lock(self->mutex);
		self->frames.push_back({f->pixel_format,
					f->width,
					f->height,
					{f->strides[0], f->strides[1], f->strides[2]},
					f->rotation,
					f->color_matrix,
					f->color_range,
					f->planes[2] != nullptr,
					f->timestamp_us,
					ShowsCheckers(f)});
	}
	static void OnAudio(void *user, const float *const *planes, size_t channels, size_t frames, int32_t rate)
	{
		auto *self = static_cast<Media *>(user);
		self->Called();
		std::lock_guard<std::mutex> lock(self->mutex);
		++self->audio_blocks;
		if (channels != 2 || frames != 480 || rate != 48000 || !planes[1])
			++self->bad_blocks;
		float block_peak = 0;
		for (size_t i = 0; i < frames; ++i)
			block_peak = std::max(block_peak, std::fabs(planes[0][i]));
		self->peak = std::max(self->peak, block_peak);
		self->loud_blocks += block_peak > 0.1f;
	}
	size_t FrameCount()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return frames.size();
	}
};

constexpr int kWaitMs = 15000;

bool Eventually(const std::function<bool()> &done)
{
	return relmux::test::Eventually(done, kWaitMs);
}

TEST(MediaPeer, FramesAndAudioReachTheCallbacks)
{
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	PeerEvents events;
	Media media;
	EventsAndMedia<Media> both{&events, &media};
	relmux_peer_config_t config = both.Config(0);

	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt, &config, &peer), RELMUX_OK);
	WebRtcSender sender;
	CandidateRelay relay(peer);
	ASSERT_TRUE(AnswerSender(peer, events, sender, relay));

	// Unturned: the decoder's own I420 planes at the sender's size.
	ASSERT_TRUE(Eventually([&] { return media.FrameCount() >= 30; })) << "no frames";
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		for (const auto &f : media.frames) {
			EXPECT_EQ(f.format, 2);
			EXPECT_EQ(f.w, 640);
			EXPECT_EQ(f.h, 360);
			EXPECT_GE(f.strides[0], 640);
			EXPECT_TRUE(f.third_plane);
			EXPECT_EQ(f.rotation, 0);
			EXPECT_GT(f.timestamp_us, 0);
		}
	}

	// Turned by 90: the size and the tight strides of the rotated copy.
	ASSERT_EQ(relmux_peer_set_manual_rotation(peer, 90), RELMUX_OK);
	size_t mark = media.FrameCount();
	ASSERT_TRUE(Eventually([&] { return media.FrameCount() >= mark + 30; }));
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		ExpectTurnedI420(media.frames.back(), 360, 640);
	}

	// Every decoded frame was handed on (the last may still be held for its playout delay).
	uint64_t decoded = 0, delivered = 0;
	ASSERT_TRUE(AllDecodedDelivered(peer, decoded, delivered, kWaitMs));
	EXPECT_GE(decoded, 60u);

	// Audio: 10 ms stereo blocks at 48 kHz carrying the sender's tone.
	ASSERT_TRUE(Eventually([&] {
		std::lock_guard<std::mutex> lock(media.mutex);
		return media.audio_blocks >= 100 && media.peak > 0.1f;
	}));
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		EXPECT_EQ(media.bad_blocks, 0u);
	}

	// The decoder names itself in the telemetry.
	relmux_telemetry_t telemetry = {};
	ASSERT_TRUE(Eventually([&] {
		relmux_peer_get_telemetry(peer, &telemetry);
		return std::string(telemetry.decoder_name) == "FFmpeg";
	}));
	EXPECT_EQ(telemetry.hw_decoder, 0);

	relay.Detach();
	relmux_peer_destroy(peer);
	media.destroyed = true;
	events.destroyed = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(media.late.load(), 0);
	EXPECT_EQ(events.late_callbacks.load(), 0);
	relmux_runtime_destroy(rt);
}

// Frames delivered from index `from` on, as (width, height) runs: {640x360, 320x180} when the
// picture moved from one size to the other once.
std::vector<std::pair<int32_t, int32_t>> SizeRuns(Media &media, size_t from)
{
	std::lock_guard<std::mutex> lock(media.mutex);
	std::vector<std::pair<int32_t, int32_t>> runs;
	for (size_t i = from; i < media.frames.size(); ++i) {
		const std::pair<int32_t, int32_t> size{media.frames[i].w, media.frames[i].h};
		if (runs.empty() || runs.back() != size)
			runs.push_back(size);
	}
	return runs;
}

// Stands between the peer's check that a track is decoded and the decoder: once armed, holds the
// first unit that comes until the first unit of another stream has gone on, as the first track's
// streaming thread would be held when it lost the processor right after its check.
class HoldOneUnit final : public relmux::VideoAccessUnitSink {
public:
	explicit HoldOneUnit(std::shared_ptr<relmux::VideoAccessUnitSink> decoder) : decoder_(std::move(decoder)) {}
	void Arm()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		armed_ = true;
	}
	// The unit held went on after another stream's first one.
	bool HeldOneLate()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return held_late_;
	}
	void OnAccessUnit(const relmux::EncodedAccessUnit &unit) override
	{
		std::unique_lock<std::mutex> lock(mutex_);
		if (armed_ && !unit.new_stream && !new_stream_passed_) {
			armed_ = false;
			cv_.wait_for(lock, std::chrono::seconds(20), [&] { return new_stream_passed_; });
			held_late_ = new_stream_passed_;
			lock.unlock();
			decoder_->OnAccessUnit(unit);
			return;
		}
		lock.unlock();
		decoder_->OnAccessUnit(unit);
		if (unit.new_stream) {
			lock.lock();
			new_stream_passed_ = true;
			cv_.notify_all();
		}
	}

private:
	const std::shared_ptr<relmux::VideoAccessUnitSink> decoder_;
	std::mutex mutex_; // guards the fields below
	std::condition_variable cv_;
	bool armed_ = false;
	bool new_stream_passed_ = false;
	bool held_late_ = false;
};

// A sender that adds a second camera track mid-session: only the newest track is decoded, whole,
// at the rate it is sent, and the sound goes on, even when a unit of the first track was let
// through just before the added one took over and reaches the decoder after the added one's first.
// When the added track falls silent the older one takes over again, and gives way once more when
// it resumes.
TEST(MediaPeer, AddedVideoTrackTakesOverAlone)
{
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	PeerEvents events;
	Media media;
	EventsAndMedia<Media> both{&events, &media};
	relmux_peer_config_t config = both.Config(3);
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt, &config, &peer), RELMUX_OK);
	WebRtcSender sender;
	CandidateRelay relay(peer);
	ASSERT_TRUE(AnswerSender(peer, events, sender, relay));
	ASSERT_TRUE(Eventually([&] { return media.FrameCount() >= 15; })) << "no frames";

	auto hold = std::make_shared<HoldOneUnit>(peer->impl->Media()->VideoSink());
	peer->impl->SetVideoSink(hold);
	// How late the picture runs by the decoder's reckoning, which the sound waits for.
	const std::shared_ptr<relmux::PlayoutSync> sync = peer->impl->Media()->Sync();
	int64_t most_late_us = 0;
	const auto watch_lateness = [&] {
		most_late_us = std::max(most_late_us, sync->video_lateness_us.load());
		return true;
	};
	const std::pair<int32_t, int32_t> first{640, 360}, added{320, 180};
	hold->Arm();
	ASSERT_TRUE(sender.AddVideoStream(added.first, added.second));
	char *answer = nullptr;
	ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, sender.Offer().c_str(), &answer), RELMUX_OK);
	ASSERT_TRUE(sender.SetAnswer(answer));
	relmux_free_string(answer);
	ASSERT_TRUE(Eventually([&] { return watch_lateness() && SizeRuns(media, 0).size() >= 2; }))
	    << "the added track never showed";

	// From here on, about two seconds of the added track alone.
	const size_t switched = media.FrameCount();
	size_t audio_from, loud_from;
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		audio_from = media.audio_blocks;
		loud_from = media.loud_blocks;
	}
	const int sent_from = sender.AddedVideoFramesSent();
	ASSERT_TRUE(Eventually([&] { return watch_lateness() && sender.AddedVideoFramesSent() >= sent_from + 60; }));
	uint64_t decoded = 0, delivered = 0;
	ASSERT_TRUE(AllDecodedDelivered(peer, decoded, delivered, kWaitMs));
	const int sent = sender.AddedVideoFramesSent() - sent_from;
	const size_t shown = media.FrameCount() - switched;
	// Polled as the camera source does; each poll returns the figures of the one before.
	relmux_telemetry_t telemetry = {};
	ASSERT_TRUE(Eventually([&] {
		relmux_peer_get_telemetry(peer, &telemetry);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		return telemetry.bitrate_kbps > 0 && telemetry.width == 320;
	}));
	size_t blocks, loud;
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		blocks = media.audio_blocks - audio_from;
		loud = media.loud_blocks - loud_from;
	}
	std::printf("added track: %d frames sent, %zu shown; telemetry %ux%u %.1f fps %u kbps jitter buffer "
		    "%.1f ms; audio %zu of %zu blocks loud; picture late by %.1f ms at most\n",
		    sent, shown, telemetry.width, telemetry.height, telemetry.fps, telemetry.bitrate_kbps,
		    telemetry.jitter_buffer_ms, loud, blocks, most_late_us / 1000.0);
	EXPECT_TRUE(hold->HeldOneLate()) << "no unit of the first track came after the added one's first";
	EXPECT_EQ(SizeRuns(media, 0), (std::vector{first, added})) << "the tracks' pictures alternate";
	size_t broken = 0;
	{
		std::lock_guard<std::mutex> lock(media.mutex);
		for (const auto &f : media.frames)
			broken += f.w == added.first && !f.checkers;
	}
	EXPECT_EQ(broken, 0u) << "pictures of the added track not whole";
	// A sender on loopback keeps its pace; measured against the first track's clock, the added
	// track's units would read minutes or hours late.
	EXPECT_LT(most_late_us, 5000000) << "the sound waits on another stream's clock";
	// Whole pictures: one arrives for (nearly) every frame sent; interleaved streams lose most.
	EXPECT_GE(shown + 6, static_cast<size_t>(sent) * 9 / 10);
	EXPECT_EQ(telemetry.width, 320u);
	EXPECT_EQ(telemetry.height, 180u);
	EXPECT_GT(telemetry.fps, 0.0);
	EXPECT_LT(telemetry.fps, 40.0) << "both tracks counted";
	EXPECT_GT(loud * 2, blocks) << "the sound was lost with the added track";

	// The added track falls silent: the first one takes over, and gives way again when it resumes.
	// (A frame of the track left may or may not come after the mark.)
	const auto moved = [&](size_t from, std::pair<int32_t, int32_t> left, std::pair<int32_t, int32_t> taken) {
		const auto runs = SizeRuns(media, from);
		return runs == std::vector{taken} || runs == std::vector{left, taken};
	};
	const size_t held_at = media.FrameCount();
	sender.HoldAddedVideo(true);
	ASSERT_TRUE(Eventually([&] { return moved(held_at, added, first) && media.FrameCount() >= held_at + 45; }))
	    << "the first track never came back";
	const size_t resumed_at = media.FrameCount();
	sender.HoldAddedVideo(false);
	ASSERT_TRUE(Eventually([&] {
		const auto runs = SizeRuns(media, resumed_at);
		return !runs.empty() && runs.back() == added;
	}));
	ASSERT_TRUE(Eventually([&] { return media.FrameCount() >= resumed_at + 30; }));
	EXPECT_TRUE(moved(resumed_at, first, added)) << "the added track never took over again";

	hold.reset(); // the peer's own reference is the decoder's last
	relay.Detach();
	relmux_peer_destroy(peer);
	media.destroyed = true;
	events.destroyed = true;
	EXPECT_EQ(media.late.load(), 0);
	relmux_runtime_destroy(rt);
}

// What a peer's pipeline made, weakly referenced through a hook on every bin's element-added:
// the pipeline itself (made by relmux_peer_create on the thread named in pipeline_thread; the
// runtime's warm-up makes one of its own on another thread), its depayloaders' sink pads and its
// jitter buffers (only the receiving side makes those). Each one finalized counts down.
struct SessionObjects {
	std::atomic<GThread *> pipeline_thread{nullptr};
	std::atomic<int> made[3] = {};
	std::atomic<int> alive[3] = {};
	gulong hook = 0;
	guint signal = 0;

	enum Kind { kPipeline, kDepaySink, kJitterBuffer };
	static constexpr const char *kNames[3] = {"pipeline", "depayloader sink pad", "jitter buffer"};

	struct Watch {
		SessionObjects *self;
		Kind kind;
		GWeakRef object;
		bool finalized = false;
	};
	std::mutex mutex; // guards watches and their finalized
	std::condition_variable cv;
	std::vector<std::unique_ptr<Watch>> watches;

	SessionObjects()
	{
		signal = g_signal_lookup("element-added", GST_TYPE_BIN);
		hook = g_signal_add_emission_hook(signal, 0, OnElementAdded, this, nullptr);
	}
	// Drops the weak references of whatever is still alive, so that nothing finalized later
	// reaches this object.
	~SessionObjects()
	{
		g_signal_remove_emission_hook(signal, hook);
		std::vector<GObject *> held;
		std::unique_lock<std::mutex> lock(mutex);
		for (auto &watch : watches) {
			if (watch->finalized)
				continue;
			if (auto *object = static_cast<GObject *>(g_weak_ref_get(&watch->object))) {
				g_object_weak_unref(object, OnFinalized, watch.get());
				watch->finalized = true;
				held.push_back(object);
			}
		}
		// An object whose last reference is going on another thread right now is no longer
		// reachable, and its notification is on its way.
		cv.wait(lock, [this] {
			return std::all_of(watches.begin(), watches.end(), [](const auto &w) { return w->finalized; });
		});
		lock.unlock();
		for (GObject *object : held)
			g_object_unref(object);
		for (auto &watch : watches)
			g_weak_ref_clear(&watch->object);
	}

	void Track(GObject *object, Kind kind)
	{
		auto watch = std::make_unique<Watch>();
		watch->self = this;
		watch->kind = kind;
		g_weak_ref_init(&watch->object, object);
		made[kind]++;
		alive[kind]++;
		std::lock_guard<std::mutex> lock(mutex);
		g_object_weak_ref(object, OnFinalized, watch.get());
		watches.push_back(std::move(watch));
	}
	static void OnFinalized(gpointer data, GObject *)
	{
		auto *watch = static_cast<Watch *>(data);
		std::lock_guard<std::mutex> lock(watch->self->mutex);
		watch->self->alive[watch->kind]--;
		watch->finalized = true;
		watch->self->cv.notify_all();
	}
	static gboolean OnElementAdded(GSignalInvocationHint *, guint, const GValue *values, gpointer data)
	{
		auto *self = static_cast<SessionObjects *>(data);
		auto *bin = GST_ELEMENT(g_value_get_object(&values[0]));
		auto *element = GST_ELEMENT(g_value_get_object(&values[1]));
		GstElementFactory *factory = gst_element_get_factory(element);
		const char *name = factory ? GST_OBJECT_NAME(factory) : "";
		if (g_str_equal(name, "webrtcbin") && GST_IS_PIPELINE(bin) && self->pipeline_thread == g_thread_self())
			self->Track(G_OBJECT(bin), kPipeline);
		else if (g_str_equal(name, "rtpjitterbuffer"))
			self->Track(G_OBJECT(element), kJitterBuffer);
		else if (g_str_equal(name, "rtph264depay")) {
			GstPad *sink = gst_element_get_static_pad(element, "sink");
			self->Track(G_OBJECT(sink), kDepaySink);
			gst_object_unref(sink);
		}
		return TRUE;
	}
	bool NoneAlive() const
	{
		return alive[kPipeline] == 0 && alive[kDepaySink] == 0 && alive[kJitterBuffer] == 0;
	}
};

// Once a streaming session is destroyed nothing it made in GStreamer is alive, while the
// runtime goes on: every unpair or reconnect would otherwise keep a whole session for as long
// as OBS runs.
TEST(MediaPeer, DestroyFreesWhatTheSessionMade)
{
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	SessionObjects objects;
	PeerEvents events;
	Media media;
	EventsAndMedia<Media> both{&events, &media};
	relmux_peer_config_t config = both.Config(3);
	relmux_peer_t *peer = nullptr;
	objects.pipeline_thread = g_thread_self();
	ASSERT_EQ(relmux_peer_create(rt, &config, &peer), RELMUX_OK);
	objects.pipeline_thread = nullptr;
	{
		WebRtcSender sender;
		CandidateRelay relay(peer);
		ASSERT_TRUE(AnswerSender(peer, events, sender, relay));
		ASSERT_TRUE(Eventually([&] {
			std::lock_guard<std::mutex> lock(media.mutex);
			return media.frames.size() >= 15 && media.audio_blocks >= 20;
		})) << "no media";
		relay.Detach();
		relmux_peer_destroy(peer);
		media.destroyed = true;
		events.destroyed = true;
	}
	EXPECT_EQ(objects.made[SessionObjects::kPipeline], 1);
	EXPECT_GE(objects.made[SessionObjects::kDepaySink], 1);
	EXPECT_GE(objects.made[SessionObjects::kJitterBuffer], 2);
	// Finalizing may trail the last streaming thread's exit by a moment.
	Eventually([&] { return objects.NoneAlive(); });
	for (int kind = 0; kind < 3; ++kind)
		EXPECT_EQ(objects.alive[kind], 0) << SessionObjects::kNames[kind] << " still alive after destroy";
	relmux_runtime_destroy(rt);
}

} // namespace
