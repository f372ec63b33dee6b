#pragma once

#include "norvane_cam_webrtc.h"

#include "delivery/media_delivery.hpp"
#include "peer/media_seams.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace relmux {

class VideoDecodeStream;

// A peer's decoding and delivery: access units from the video branch go through the hybrid
// H.264 decoder on the peer's decoding thread to on_video_frame; audio blocks from the pull
// device go to on_audio. The peer installs VideoSink() and AudioSink() on its branches.
class PeerMedia {
public:
	// request_keyframe: asks the sender for a key frame, from the decoding thread.
	PeerMedia(relmux_runtime_t *runtime, const relmux_peer_config_t &config, int32_t manual_rotation,
		  int32_t jitter_preset, std::function<void(int32_t, int32_t)> set_video_size,
		  std::function<void()> request_keyframe = nullptr);
	~PeerMedia();
	PeerMedia(const PeerMedia &) = delete;
	PeerMedia &operator=(const PeerMedia &) = delete;

	// The decoding thread lives as long as the video branch holds this; dropping the last
	// reference joins it.
	std::shared_ptr<VideoAccessUnitSink> VideoSink() const;
	// Valid as long as this object.
	AudioDataSink *AudioSink() const { return delivery_.get(); }

	// Shared by the video and every audio track of the peer.
	std::shared_ptr<PlayoutSync> Sync() const { return sync_; }
	// Time from arrival to delivery summed over the delivered frames, and their count.
	void DelaySums(double *delay_ms_total, uint64_t *frames) const;

	void SetManualRotation(int32_t normalized_degrees);
	void SetJitterPreset(int32_t preset);
	// No frame or audio block is handed to the caller after this.
	void MarkDestroyed();
	// Drops this object's hold on the decoding thread; once the video branch has let go too
	// (its pipeline stopped), the thread is joined here.
	void StopVideo();
	// The decoder's name once it has decoded something.
	bool DecoderName(std::string *name) const;
	// Frames decoded and frames handed on so far.
	void FrameCounts(uint64_t *decoded, uint64_t *delivered) const;

	class VideoReceiver;

private:
	std::shared_ptr<MediaDelivery> delivery_;
	std::shared_ptr<PlayoutSync> sync_ = std::make_shared<PlayoutSync>();
	mutable std::mutex video_mutex_; // guards video_
	std::shared_ptr<VideoReceiver> video_;
};

} // namespace relmux
