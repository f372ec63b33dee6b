// Statistics gathering on "norvane_net" and the telemetry the caller reads.

#include "peer/peer_internal.hpp"

#include "runtime.hpp"

namespace relmux {

using namespace peer_detail;

void Peer::GetTelemetry(relmux_telemetry_t *out)
{
	RequestStatsUpdate();
	std::lock_guard<std::mutex> lock(telemetry_mutex_);
	*out = telemetry_.telemetry;
}

void Peer::RequestStatsUpdate()
{
	if (!webrtc_ || destroyed_)
		return;
	const int64_t now = MonotonicMs();
	int64_t last = last_stats_request_ms_.load();
	if (now - last < 500)
		return;
	if (!last_stats_request_ms_.compare_exchange_strong(last, now))
		return;
	WeakPeer weak = weak_from_this();
	runtime_->network_thread->Post([weak] {
		if (auto self = weak.lock())
			self->CollectStats();
	});
}

namespace {

struct StatsContext {
	WeakPeer peer;
	LoopThread *network;
};

void FreeStatsContext(gpointer data)
{
	delete static_cast<StatsContext *>(data);
}

} // namespace

void Peer::CollectStats()
{
	if (destroyed_ || !webrtc_)
		return;
	auto *ctx = new StatsContext{weak_from_this(), runtime_->network_thread.get()};
	GstPromise *promise = gst_promise_new_with_change_func(
	    [](GstPromise *p, gpointer data) {
		    auto *c = static_cast<StatsContext *>(data);
		    gst_promise_ref(p);
		    c->network->Post([p, weak = c->peer] {
			    if (auto self = weak.lock())
				    self->FinishStats(p);
			    gst_promise_unref(p);
		    });
	    },
	    ctx, FreeStatsContext);
	g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
	gst_promise_unref(promise);
}

void Peer::FinishStats(GstPromise *promise)
{
	if (destroyed_ || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
		return;
	const GstStructure *reply = gst_promise_get_reply(promise);
	if (!reply)
		return;
	StatsReport report = BuildStatsReport(reply);
	WeakPeer weak = weak_from_this();
	runtime_->signaling_thread->Post([weak, report = std::move(report)] {
		auto self = weak.lock();
		if (!self || self->destroyed_)
			return;
		std::lock_guard<std::mutex> lock(self->telemetry_mutex_);
		UpdateTelemetryFromStats(report, self->telemetry_, MonotonicMs());
	});
}

} // namespace relmux
