// Jitter-buffer latency: the preset's minimum, or an adaptive figure from measured jitter.

#include "peer/peer_internal.hpp"

#include "runtime.hpp"

#include <algorithm>
#include <vector>

namespace relmux {

using namespace peer_detail;

int32_t Peer::SetJitterPreset(int32_t preset)
{
	jitter_preset_ = preset;
	if (media_)
		media_->SetJitterPreset(preset);
	if (webrtc_ && !destroyed_)
		runtime_->worker_thread->Invoke([this] { ApplyLatency(); });
	return RELMUX_OK;
}

void Peer::ApplyLatency()
{
	// The jitter buffer's latency bounds how long it waits for a missing packet: room for a
	// retransmission and the arrival spread (AdaptLatency). The preset's minimum delay is kept by
	// the playout hold; a short preset must not declare packets lost early and tear pictures.
	const int preset_ms = JitterPresetDelayMs(jitter_preset_).value_or(0);
	const int ms = std::max(preset_ms, adaptive_latency_ms_.load());
	std::vector<GstElement *> jitterbuffers;
	{
		std::lock_guard<std::mutex> lock(latency_mutex_);
		if (ms == latency_ms_)
			return;
		const bool first = latency_ms_ == 0;
		latency_ms_ = ms;
		// Before the pipeline runs no RTP session exists, and rtpbin hands webrtcbin's latency to
		// every jitter buffer it makes. Later the jitter buffers are set one by one: rtpbin's
		// "latency" takes its bin lock and then each session's, while it makes a jitter buffer with
		// that session's lock held and the new-jitterbuffer handlers run inside it; a change through
		// rtpbin then could deadlock the session's receive thread, and with it all media.
		if (first) {
			g_object_set(webrtc_, "latency", static_cast<guint>(ms), nullptr);
			return;
		}
		{
			std::lock_guard<std::mutex> media_lock(media_mutex_);
			for (const auto &[ssrc, watch] : jitterbuffers_)
				jitterbuffers.push_back(GST_ELEMENT(gst_object_ref(watch->element)));
		}
		for (GstElement *jitterbuffer : jitterbuffers)
			g_object_set(jitterbuffer, "latency", static_cast<guint>(ms), nullptr);
	}
	for (GstElement *jitterbuffer : jitterbuffers)
		gst_object_unref(jitterbuffer);
	if (pipeline_ && GST_STATE(pipeline_) == GST_STATE_PLAYING)
		gst_bin_recalculate_latency(GST_BIN(pipeline_));
}

void Peer::AdaptLatency(double jitter_seconds, double retransmission_rtt_ms)
{
	// Room for a retransmission (twice its round trip) and for the arrival spread (four times the
	// interarrival jitter); never below the starting value, which absorbs a stalled receive thread.
	const double wanted = 2.0 * retransmission_rtt_ms + 4.0 * jitter_seconds * 1000.0 + 20.0;
	const int target = std::clamp(static_cast<int>(wanted), kAdaptiveLatencyMs, kAdaptiveLatencyMaxMs);
	if (std::abs(target - adaptive_latency_ms_.load()) < 10)
		return;
	adaptive_latency_ms_ = target;
	WeakPeer weak = weak_from_this();
	runtime_->worker_thread->Post([weak] {
		auto self = weak.lock();
		if (self && !self->destroyed_ && self->webrtc_)
			self->ApplyLatency();
	});
}

int Peer::LatencyMs()
{
	std::lock_guard<std::mutex> lock(latency_mutex_);
	return latency_ms_;
}

void Peer::UseLatencyIn(GstElement *jitterbuffer)
{
	std::lock_guard<std::mutex> lock(latency_mutex_);
	if (latency_ms_ > 0)
		g_object_set(jitterbuffer, "latency", static_cast<guint>(latency_ms_), nullptr);
}

} // namespace relmux
