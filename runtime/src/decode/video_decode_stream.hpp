#pragma once

#include "peer/media_seams.hpp"
#include "decode/video_codec.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace relmux {

// The peer's video decoding thread. Access units from the receive branch are queued, decoded
// in order, and each decoded frame is held until its first packet's arrival plus the jitter
// preset's playout delay (15, 35 or 60 ms; adaptive: three times the measured interarrival
// jitter, at most 200 ms), then handed to the sink on this same thread. A frame that is already
// late is handed on at once. The destructor joins the thread: no sink call runs after it.
//
// Only whole pictures are handed on: a unit is decoded when all its packets arrived and the
// pictures it refers to were decoded. A unit that misses packets, follows a missing unit, or
// fails to decode is dropped with every unit after it up to the next key frame, and a key frame
// is asked for (again every kKeyframeRetryUs while none comes). A unit of an older selection of
// the decoded track than one already queued is dropped as it comes. Only the units decoded
// count towards the timing.
class VideoDecodeStream final : public VideoAccessUnitSink, private DecodedImageCallback {
public:
	struct Stats {
		uint64_t frames_decoded = 0;
		uint64_t frames_delivered = 0;
		uint64_t units_dropped = 0;   // queue overflow
		uint64_t units_discarded = 0; // not whole, waiting for a key frame, or of an older selection
		uint64_t keyframe_requests = 0;
		double delay_ms_total = 0;  // sum over delivered frames of first packet to sink
		char decoder_name[64] = {};
		bool hardware = false;
	};

	static constexpr size_t kQueueSlots = 16;
	static constexpr size_t kHeldFrames = 32;
	static constexpr int64_t kAdaptiveMaxDelayUs = 200000;
	static constexpr int64_t kKeyframeRetryUs = 300000;

	VideoDecodeStream(std::unique_ptr<VideoDecoder> decoder, VideoFrameSink *sink, int32_t jitter_preset);
	~VideoDecodeStream() override;
	VideoDecodeStream(const VideoDecodeStream &) = delete;
	VideoDecodeStream &operator=(const VideoDecodeStream &) = delete;

	void SetJitterPreset(int32_t preset) { jitter_preset_.store(preset, std::memory_order_relaxed); }
	// Shared with the audio: the delay in force is published there with each decoded frame, and
	// the adaptive delay is never shorter than the audio's blocks. Set before the first unit.
	void SyncWith(std::shared_ptr<PlayoutSync> sync) { sync_ = std::move(sync); }
	// Asks the sender for a key frame; runs on the decoding thread. Set before the first unit.
	void OnKeyframeNeeded(std::function<void()> request) { request_keyframe_ = std::move(request); }
	// Any thread; copies the unit.
	void OnAccessUnit(const EncodedAccessUnit &unit) override;
	Stats GetStats() const;

	// Playout delay of a fixed preset in microseconds; -1 for adaptive.
	static int64_t PresetDelayUs(int32_t preset);
	static int64_t NowUs();

private:
	struct Unit {
		std::vector<uint8_t> data; // capacity kept from unit to unit
		size_t size = 0;
		uint32_t rtp_timestamp = 0;
		int64_t arrival_us = 0;
		int rotation = 0;
		bool missing_frames = false;
		bool incomplete = false;
		bool new_stream = false;
	};
	struct Held {
		VideoFrame frame;
		int64_t arrival_us = 0;
	};

	void Run();
	void DecodeUnit();
	void Decoded(VideoFrame &frame) override;
	void Deliver(VideoFrame &frame, int64_t arrival_us);
	int64_t DelayUs();
	void UpdateJitter(uint32_t rtp_timestamp, int64_t arrival_us);
	// How late this unit arrived against the stream's steady pace (its RTP clock placed by the
	// earliest recent arrivals); the average, with how late delivery runs, goes to the audio.
	void UpdateLateness(uint32_t rtp_timestamp, int64_t arrival_us);
	// Drops the unit in work_ and waits for a key frame.
	void Discard();

	std::unique_ptr<VideoDecoder> decoder_;
	VideoFrameSink *sink_;
	std::shared_ptr<PlayoutSync> sync_;
	std::function<void()> request_keyframe_;
	std::atomic<int32_t> jitter_preset_;

	std::mutex mutex_; // guards the queue and stop_
	std::condition_variable wake_;
	std::array<Unit, kQueueSlots> queue_;
	size_t queue_head_ = 0;
	size_t queue_count_ = 0;
	uint64_t generation_ = 0; // the newest selection queued
	bool stop_ = false;

	mutable std::mutex stats_mutex_; // guards stats_
	Stats stats_;

	// Decoding thread only.
	Unit work_;
	std::array<Held, kHeldFrames> held_;
	size_t held_head_ = 0;
	size_t held_count_ = 0;
	struct Arrival {
		uint32_t rtp_timestamp;
		int64_t arrival_us;
	};
	std::array<Arrival, kQueueSlots> arrivals_{};
	size_t arrivals_next_ = 0;
	int64_t last_release_us_ = 0;
	bool have_previous_ = false;
	uint32_t previous_rtp_ = 0;
	int64_t previous_arrival_us_ = 0;
	double jitter_us_ = 0; // RFC 3550 interarrival jitter of first packets
	bool awaiting_keyframe_ = true; // nothing decodable before the first key frame
	bool have_pace_ = false;
	uint32_t pace_rtp_ = 0;
	int64_t pace_rtp_unwrapped_ = 0;
	std::array<int64_t, 64> pace_offsets_{}; // arrival minus RTP time of recent units
	size_t pace_count_ = 0;
	size_t pace_next_ = 0;
	double lateness_us_ = 0;          // arrival behind the steady pace, averaged
	double delivery_lateness_us_ = 0; // delivery behind the due time, averaged
	int64_t last_keyframe_request_us_ = 0;

	std::thread thread_;
};

} // namespace relmux
