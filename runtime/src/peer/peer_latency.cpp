// Jitter-buffer latency: the preset's minimum, or an adaptive figure from measured jitter.

#include "peer/peer_internal.hpp"

#include "runtime.hpp"

#include <algorithm>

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
	const guint ms = static_cast<guint>(std::max(preset_ms, adaptive_latency_ms_.load()));
	guint current = 0;
	g_object_get(webrtc_, "latency", &current, nullptr);
	if (current == ms)
		return;
	g_object_set(webrtc_, "latency", ms, nullptr);
	// webrtcbin sizes its packet stores by the latency again.
	DropFecStorage();
	if (pipeline_ && GST_STATE(pipeline_) == GST_STATE_PLAYING)
		gst_bin_recalculate_latency(GST_BIN(pipeline_));
}

void Peer::DropFecStorage()
{
	// webrtcbin keeps every received packet for the latency and then some, so that forward error
	// correction could rebuild lost ones; the answer never takes RED or ULPFEC, so nothing reads
	// them. An empty store costs nothing per packet.
	std::vector<guint> sessions;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		sessions.assign(rtp_sessions_.begin(), rtp_sessions_.end());
	}
	for (guint session : sessions) {
		GstElement *storage = nullptr;
		if (rtpbin_)
			g_signal_emit_by_name(rtpbin_, "get-storage", session, &storage);
		if (!storage)
			continue;
		g_object_set(storage, "size-time", guint64(0), nullptr);
		gst_object_unref(storage);
	}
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
	guint ms = 0;
	if (webrtc_)
		g_object_get(webrtc_, "latency", &ms, nullptr);
	return static_cast<int>(ms);
}

} // namespace relmux
