#include "decode/video_decode_stream.hpp"

#include "platform/thread_name.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace relmux {

namespace {

constexpr int64_t kRtpTicksPerMs = 90;

// An instantaneous decoder refresh slice in an Annex B access unit: decodable on its own.
bool HoldsIdr(const uint8_t *data, size_t size)
{
	for (size_t i = 0; i + 3 < size; ++i) {
		if (data[i] != 0 || data[i + 1] != 0)
			continue;
		size_t start = 0;
		if (data[i + 2] == 1)
			start = i + 3;
		else if (data[i + 2] == 0 && data[i + 3] == 1 && i + 4 < size)
			start = i + 4;
		else
			continue;
		if ((data[start] & 0x1f) == 5)
			return true;
		i = start - 1;
	}
	return false;
}

} // namespace

VideoDecodeStream::VideoDecodeStream(std::unique_ptr<VideoDecoder> decoder, VideoFrameSink *sink, int32_t jitter_preset)
    : decoder_(std::move(decoder)), sink_(sink), jitter_preset_(jitter_preset)
{
	thread_ = std::thread([this] { Run(); });
}

VideoDecodeStream::~VideoDecodeStream()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stop_ = true;
	}
	wake_.notify_one();
	thread_.join();
}

int64_t VideoDecodeStream::NowUs()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(
		   std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

int64_t VideoDecodeStream::PresetDelayUs(int32_t preset)
{
	switch (preset) {
	case 0:
		return 15000;
	case 1:
		return 35000;
	case 2:
		return 60000;
	default:
		return -1;
	}
}

void VideoDecodeStream::OnAccessUnit(const EncodedAccessUnit &unit)
{
	if (!unit.data || unit.size == 0)
		return;
	const int64_t arrival = unit.first_packet_arrival_us > 0 ? unit.first_packet_arrival_us : NowUs();
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (stop_)
			return;
		if (unit.generation < generation_) {
			// Its track is no longer decoded: its pictures refer to nothing the decoder holds,
			// and its RTP clock is another stream's.
			std::lock_guard<std::mutex> stats_lock(stats_mutex_);
			++stats_.units_discarded;
			return;
		}
		generation_ = unit.generation;
		if (queue_count_ == kQueueSlots) {
			// The decoder fell behind: drop the oldest. The unit after it follows a gap, and
			// starts the stream the dropped one started.
			const bool started_stream = queue_[queue_head_].new_stream;
			queue_head_ = (queue_head_ + 1) % kQueueSlots;
			--queue_count_;
			queue_[queue_head_].missing_frames = true;
			queue_[queue_head_].new_stream |= started_stream;
			std::lock_guard<std::mutex> stats_lock(stats_mutex_);
			++stats_.units_dropped;
		}
		Unit &slot = queue_[(queue_head_ + queue_count_) % kQueueSlots];
		if (slot.data.size() < unit.size)
			slot.data.resize(unit.size);
		memcpy(slot.data.data(), unit.data, unit.size);
		slot.size = unit.size;
		slot.rtp_timestamp = unit.rtp_timestamp;
		slot.arrival_us = arrival;
		slot.rotation = unit.rotation;
		slot.missing_frames = unit.missing_frames;
		slot.incomplete = unit.incomplete;
		slot.new_stream = unit.new_stream;
		++queue_count_;
	}
	wake_.notify_one();
}

VideoDecodeStream::Stats VideoDecodeStream::GetStats() const
{
	std::lock_guard<std::mutex> lock(stats_mutex_);
	return stats_;
}

void VideoDecodeStream::Run()
{
	platform::SetCurrentThreadName("norvane_video");
	decoder_->RegisterDecodeCompleteCallback(this);
	decoder_->Configure(VideoDecoder::Settings{});

	std::unique_lock<std::mutex> lock(mutex_);
	while (!stop_) {
		if (held_count_ > 0 && held_[held_head_].frame.timestamp_us <= NowUs()) {
			Held &entry = held_[held_head_];
			held_head_ = (held_head_ + 1) % kHeldFrames;
			--held_count_;
			lock.unlock();
			Deliver(entry.frame, entry.arrival_us);
			entry.frame.buffer = BufferRef();
			lock.lock();
			continue;
		}
		if (queue_count_ > 0) {
			Unit &slot = queue_[queue_head_];
			std::swap(work_.data, slot.data);
			work_.size = slot.size;
			work_.rtp_timestamp = slot.rtp_timestamp;
			work_.arrival_us = slot.arrival_us;
			work_.rotation = slot.rotation;
			work_.missing_frames = slot.missing_frames;
			work_.incomplete = slot.incomplete;
			work_.new_stream = slot.new_stream;
			queue_head_ = (queue_head_ + 1) % kQueueSlots;
			--queue_count_;
			lock.unlock();
			DecodeUnit();
			lock.lock();
			continue;
		}
		if (held_count_ > 0) {
			const auto due = std::chrono::steady_clock::time_point(
			    std::chrono::microseconds(held_[held_head_].frame.timestamp_us));
			wake_.wait_until(lock, due);
		} else {
			wake_.wait(lock);
		}
	}
	lock.unlock();
	for (Held &entry : held_)
		entry.frame.buffer = BufferRef();
	decoder_->Release();
	decoder_.reset();
}

void VideoDecodeStream::UpdateJitter(uint32_t rtp_timestamp, int64_t arrival_us)
{
	if (have_previous_) {
		const int64_t rtp_delta_us =
		    static_cast<int64_t>(static_cast<int32_t>(rtp_timestamp - previous_rtp_)) * 1000 / kRtpTicksPerMs;
		const double d = static_cast<double>((arrival_us - previous_arrival_us_) - rtp_delta_us);
		jitter_us_ += (std::fabs(d) - jitter_us_) / 16.0;
	}
	have_previous_ = true;
	previous_rtp_ = rtp_timestamp;
	previous_arrival_us_ = arrival_us;
}

int64_t VideoDecodeStream::DelayUs()
{
	const int64_t fixed = PresetDelayUs(jitter_preset_.load(std::memory_order_relaxed));
	if (fixed >= 0)
		return fixed;
	const int64_t adaptive = std::min(static_cast<int64_t>(3.0 * jitter_us_), kAdaptiveMaxDelayUs);
	// Sound can only be held with the picture when the picture waits for the audio's blocks.
	return sync_ ? std::max(adaptive, sync_->audio_block_us.load(std::memory_order_relaxed)) : adaptive;
}

void VideoDecodeStream::DecodeUnit()
{
	if (work_.new_stream) {
		// Another stream's RTP clock has another origin: measured against the last stream's,
		// its units would read hours early or late and hold picture and sound that long. Its
		// pictures need a key frame of their own.
		have_previous_ = false;
		have_pace_ = false;
		pace_count_ = 0;
		pace_next_ = 0;
		awaiting_keyframe_ = true;
	}
	const bool idr = HoldsIdr(work_.data.data(), work_.size);
	// A picture whose packets or references are missing would show blocks of another time. No
	// picture comes of such a unit, so its timing is not the pictures': it counts for neither
	// (an incomplete unit's first packets may be among those missing, its arrival a late one).
	if (work_.incomplete || (!idr && (work_.missing_frames || awaiting_keyframe_))) {
		Discard();
		return;
	}
	// The unit is held by the delay in force when it came; its own arrival counts from the next
	// unit on (a late unit must not lengthen its own hold past the audio already held for it).
	const bool new_timestamp = work_.rtp_timestamp != previous_rtp_ || !have_previous_;
	arrivals_[arrivals_next_] = Arrival{work_.rtp_timestamp, work_.arrival_us};
	arrivals_next_ = (arrivals_next_ + 1) % arrivals_.size();
	UpdateLateness(work_.rtp_timestamp, work_.arrival_us);

	uint64_t decoded_before;
	{
		std::lock_guard<std::mutex> lock(stats_mutex_);
		decoded_before = stats_.frames_decoded;
	}
	EncodedImage image;
	image.data = work_.data.data();
	image.size = work_.size;
	image.rtp_timestamp = work_.rtp_timestamp;
	image.rotation = work_.rotation;
	// Only a key frame comes here after a gap, and what went missing before it is nothing to it:
	// it is decoded as the start it is. (A hybrid decoder would give a unit after a gap to
	// software, and the units after it to the hardware, which never saw it.)
	const int32_t result = decoder_->Decode(image, false, 0);
	if (new_timestamp)
		UpdateJitter(work_.rtp_timestamp, work_.arrival_us);

	const VideoDecoder::DecoderInfo info = decoder_->GetDecoderInfo();
	std::unique_lock<std::mutex> lock(stats_mutex_);
	snprintf(stats_.decoder_name, sizeof(stats_.decoder_name), "%s", info.implementation_name.c_str());
	stats_.hardware = info.is_hardware_accelerated;
	// A software decoder gives one picture per unit; none (or an error) means it could not make
	// a whole one, and what follows refers to it. A hardware pipeline may hand pictures on later.
	const bool failed = result < 0 || (!info.is_hardware_accelerated && stats_.frames_decoded == decoded_before);
	lock.unlock();
	if (failed) {
		awaiting_keyframe_ = true;
		Discard();
		return;
	}
	if (idr)
		awaiting_keyframe_ = false;
}

void VideoDecodeStream::UpdateLateness(uint32_t rtp_timestamp, int64_t arrival_us)
{
	if (!sync_)
		return;
	if (have_pace_)
		pace_rtp_unwrapped_ += static_cast<int32_t>(rtp_timestamp - pace_rtp_);
	have_pace_ = true;
	pace_rtp_ = rtp_timestamp;
	const int64_t offset = arrival_us - pace_rtp_unwrapped_ * 1000 / kRtpTicksPerMs;
	pace_offsets_[pace_next_] = offset;
	pace_next_ = (pace_next_ + 1) % pace_offsets_.size();
	pace_count_ = std::min(pace_count_ + 1, pace_offsets_.size());
	const int64_t base = *std::min_element(pace_offsets_.begin(), pace_offsets_.begin() + pace_count_);
	lateness_us_ += (static_cast<double>(offset - base) - lateness_us_) / 16.0;
	sync_->video_lateness_us.store(static_cast<int64_t>(lateness_us_ + delivery_lateness_us_),
				       std::memory_order_relaxed);
}

void VideoDecodeStream::Discard()
{
	awaiting_keyframe_ = true;
	const int64_t now = NowUs();
	const bool ask = request_keyframe_ && now - last_keyframe_request_us_ >= kKeyframeRetryUs;
	{
		std::lock_guard<std::mutex> lock(stats_mutex_);
		++stats_.units_discarded;
		stats_.keyframe_requests += ask;
	}
	if (ask) {
		last_keyframe_request_us_ = now;
		request_keyframe_();
	}
}

void VideoDecodeStream::Decoded(VideoFrame &frame)
{
	{
		std::lock_guard<std::mutex> lock(stats_mutex_);
		++stats_.frames_decoded;
	}
	// The unit being decoded, unless a hardware decoder hands back an earlier one.
	int64_t arrival = work_.arrival_us;
	if (frame.rtp_timestamp != work_.rtp_timestamp) {
		for (const Arrival &a : arrivals_) {
			if (a.rtp_timestamp == frame.rtp_timestamp && a.arrival_us != 0)
				arrival = a.arrival_us;
		}
	}
	const int64_t hold = DelayUs();
	if (sync_)
		sync_->hold_us.store(hold, std::memory_order_relaxed);
	// Frames keep their decode order: a shorter delay never overtakes a held frame.
	const int64_t release = std::max(arrival + hold, last_release_us_);
	last_release_us_ = release;
	frame.timestamp_us = release;
	if (release <= NowUs() && held_count_ == 0) {
		Deliver(frame, arrival);
		return;
	}
	if (held_count_ == kHeldFrames) {
		Held &oldest = held_[held_head_];
		held_head_ = (held_head_ + 1) % kHeldFrames;
		--held_count_;
		Deliver(oldest.frame, oldest.arrival_us);
		oldest.frame.buffer = BufferRef();
	}
	Held &slot = held_[(held_head_ + held_count_) % kHeldFrames];
	slot.frame = frame;
	slot.arrival_us = arrival;
	++held_count_;
}

void VideoDecodeStream::Deliver(VideoFrame &frame, int64_t arrival_us)
{
	// Decoding that runs past a frame's due time makes the picture late too; the audio waits
	// for that as well.
	const int64_t past_due = std::max<int64_t>(NowUs() - frame.timestamp_us, 0);
	delivery_lateness_us_ += (static_cast<double>(past_due) - delivery_lateness_us_) / 16.0;
	sink_->OnFrame(frame);
	const int64_t now = NowUs();
	std::lock_guard<std::mutex> lock(stats_mutex_);
	++stats_.frames_delivered;
	stats_.delay_ms_total += static_cast<double>(now - arrival_us) / 1000.0;
}

} // namespace relmux
