/*
 * PeerMedia joins a MediaDelivery built from the config's callbacks, a PlayoutSync shared with the
 * audio tracks, and, when the runtime's decoder factory yields an H.264 decoder, a VideoReceiver
 * whose VideoDecodeStream decodes access units and hands frames to that delivery. The video branch
 * holds the receiver through VideoSink(), and video_mutex_ guards video_ against StopVideo(),
 * preset changes and stats reads. Each stats method reads the stream's stats under that lock and
 * reports zero or false once the video is stopped or was never made.
 */
#include "peer/peer_media.hpp"

#include "runtime.hpp"
#include "decode/video_decode_stream.hpp"

#include <algorithm>

namespace relmux {

// Keeps the delivery alive until the decoding thread has been joined.
class PeerMedia::VideoReceiver final : public VideoAccessUnitSink {
public:
	VideoReceiver(std::shared_ptr<MediaDelivery> delivery, std::unique_ptr<VideoDecoder> decoder, int32_t preset,
		      std::shared_ptr<PlayoutSync> sync, std::function<void()> request_keyframe)
	    : delivery_(std::move(delivery)),
	      stream_(std::make_unique<VideoDecodeStream>(std::move(decoder), delivery_.get(), preset))
	{
		stream_->SyncWith(std::move(sync));
		stream_->OnKeyframeNeeded(std::move(request_keyframe));
	}
	void OnAccessUnit(const EncodedAccessUnit &unit) override { stream_->OnAccessUnit(unit); }
	VideoDecodeStream &stream() { return *stream_; }

private:
	// Declared before stream_, so it is built first (stream_ takes its raw pointer) and destroyed
	// last, after the stream has joined its thread.
	std::shared_ptr<MediaDelivery> delivery_;
	std::unique_ptr<VideoDecodeStream> stream_; // joined before delivery_ goes
};

PeerMedia::PeerMedia(relmux_runtime_t *runtime, const relmux_peer_config_t &config, int32_t manual_rotation,
		     int32_t jitter_preset, std::function<void(int32_t, int32_t)> set_video_size,
		     std::function<void()> request_keyframe)
{
	MediaDelivery::Callbacks callbacks;
	callbacks.on_video_frame = config.on_video_frame;
	callbacks.on_audio = config.on_audio;
	callbacks.user_data = config.user_data;
	callbacks.set_video_size = std::move(set_video_size);
	delivery_ = std::make_shared<MediaDelivery>(std::move(callbacks));
	delivery_->SetManualRotation(manual_rotation);
	// A negative preset delay, meaning no fixed figure, starts the hold at zero until decoded
	// frames set it.
	sync_->hold_us = std::max<int64_t>(VideoDecodeStream::PresetDelayUs(jitter_preset), 0);
	std::unique_ptr<VideoDecoder> decoder;
	if (runtime && runtime->decoder_factory)
		decoder = runtime->decoder_factory->Create(SdpVideoFormat{"H264", {}});
	// With no decoder factory or no H.264 decoder, video_ stays null: VideoSink() returns null and
	// the stats report nothing.
	if (decoder)
		video_ = std::make_shared<VideoReceiver>(delivery_, std::move(decoder), jitter_preset, sync_,
							 std::move(request_keyframe));
}

PeerMedia::~PeerMedia() = default;

std::shared_ptr<VideoAccessUnitSink> PeerMedia::VideoSink() const
{
	std::lock_guard<std::mutex> lock(video_mutex_);
	return video_;
}

void PeerMedia::SetManualRotation(int32_t normalized_degrees)
{
	delivery_->SetManualRotation(normalized_degrees);
}

void PeerMedia::SetJitterPreset(int32_t preset)
{
	// A fixed delay holds the audio at once; the adaptive one follows the next decoded frame.
	if (const int64_t fixed = VideoDecodeStream::PresetDelayUs(preset); fixed >= 0)
		sync_->hold_us.store(fixed, std::memory_order_relaxed);
	std::lock_guard<std::mutex> lock(video_mutex_);
	if (video_)
		video_->stream().SetJitterPreset(preset);
}

void PeerMedia::MarkDestroyed()
{
	delivery_->MarkDestroyed();
}

void PeerMedia::StopVideo()
{
	std::shared_ptr<VideoReceiver> video;
	{
		std::lock_guard<std::mutex> lock(video_mutex_);
		// Moved out under the lock but released at the end of the function, so a join in the last
		// reference's destructor never runs with video_mutex_ held.
		video = std::move(video_);
	}
}

bool PeerMedia::DecoderName(std::string *name) const
{
	VideoDecodeStream::Stats stats;
	{
		std::lock_guard<std::mutex> lock(video_mutex_);
		if (!video_)
			return false;
		stats = video_->stream().GetStats();
	}
	// An empty name means the decoder has not decoded anything yet.
	if (stats.decoder_name[0] == '\0')
		return false;
	*name = stats.decoder_name;
	return true;
}

void PeerMedia::DelaySums(double *delay_ms_total, uint64_t *frames) const
{
	*delay_ms_total = 0;
	*frames = 0;
	std::lock_guard<std::mutex> lock(video_mutex_);
	if (!video_)
		return;
	const VideoDecodeStream::Stats stats = video_->stream().GetStats();
	*delay_ms_total = stats.delay_ms_total;
	*frames = stats.frames_delivered;
}

void PeerMedia::FrameCounts(uint64_t *decoded, uint64_t *delivered) const
{
	*decoded = *delivered = 0;
	std::lock_guard<std::mutex> lock(video_mutex_);
	if (!video_)
		return;
	const VideoDecodeStream::Stats stats = video_->stream().GetStats();
	*decoded = stats.frames_decoded;
	*delivered = stats.frames_delivered;
}

} // namespace relmux
