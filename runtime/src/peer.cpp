/*
 * Runs one receive-only WebRTC peer on a webrtcbin pipeline: it answers a remote offer, takes in
 * H.264 video and Opus audio, and exchanges control messages on one data channel. Work is split
 * over the runtime's three loop threads: negotiation, data channel and user callbacks run on the
 * signaling thread, pipeline state and latency changes on the worker thread, and the bus watch and
 * statistics on the network thread. GStreamer signal handlers, pad probes and appsink callbacks
 * reach the Peer only through heap-held weak references, so they never keep it alive and do
 * nothing once it is gone. Each negotiation step is a Completion: Emit registers it, the promise
 * reply finishes it on the signaling thread, WaitFor blocks on it, and FailPending fails every
 * open one. CreatePeer builds the Peer in a shared_ptr and calls Start; Destroy must run before
 * the last reference is dropped.
 */
#include "peer.hpp"

#include "candidate_filter.hpp"
#include "ctrl_protocol.hpp"
#include "runtime.hpp"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace relmux {

// The wait state of one negotiation step: the caller waits, the promise reply completes it on
// "norvane_sig", a pipeline failure completes it as failed.
class Completion {
public:
	// The first call wins: a promise reply and FailPending may both finish the same step, and
	// whichever comes second is ignored.
	void Finish(bool ok, std::string answer = {})
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (done_)
			return;
		done_ = true;
		ok_ = ok;
		answer_ = std::move(answer);
		cv_.notify_all();
	}
	// Blocks until some thread calls Finish; returns the ok flag given by that first Finish.
	bool Wait()
	{
		std::unique_lock<std::mutex> lock(mutex_);
		cv_.wait(lock, [this] { return done_; });
		return ok_;
	}
	// Empty unless the step was finished with SDP text, which only a successful create-answer
	// reply supplies.
	std::string Answer()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return answer_;
	}

private:
	std::mutex mutex_; // guards the three fields below
	std::condition_variable cv_;
	bool done_ = false;
	bool ok_ = false;
	std::string answer_;
};

namespace {

// Microseconds on the monotonic clock, e.g. 2 s and 500000 ns gives 2000500; only differences
// between such values carry meaning.
int64_t MonotonicUs()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Signal handlers reach their peer through a weak reference: a signal that fires while the
// peer is being torn down finds nothing and does nothing.
using WeakPeer = std::weak_ptr<Peer>;

// Each registration gets its own heap weak reference, freed by whichever destroy callback its
// owner calls when the handler, source, probe or callbacks are removed.
gpointer NewRelay(const std::shared_ptr<Peer> &peer)
{
	return new WeakPeer(peer);
}

// Destroy notify in the GClosureNotify shape that g_signal_connect_data expects.
void FreeRelay(gpointer data, GClosure *)
{
	delete static_cast<WeakPeer *>(data);
}

// Same release in the GDestroyNotify shape used by sources, pad probes and appsink callbacks.
void FreeRelayNotify(gpointer data)
{
	delete static_cast<WeakPeer *>(data);
}

std::shared_ptr<Peer> LockRelay(gpointer data)
{
	return static_cast<WeakPeer *>(data)->lock();
}

// With after set, the handler runs after those connected without G_CONNECT_AFTER; the returned id
// is what Destroy later disconnects.
gulong Connect(gpointer instance, const char *signal, GCallback callback, const std::shared_ptr<Peer> &peer,
	       bool after = false)
{
	return g_signal_connect_data(instance, signal, callback, NewRelay(peer), FreeRelay,
				     after ? G_CONNECT_AFTER : GConnectFlags(0));
}

void OnIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleIceCandidate(mline, candidate);
}

// A notify signal carries only the property spec, so the new state is read back from the element;
// NEW stays if the read yields nothing.
void OnIceConnectionState(GObject *webrtc, GParamSpec *, gpointer data)
{
	auto peer = LockRelay(data);
	if (!peer)
		return;
	GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
	g_object_get(webrtc, "ice-connection-state", &state, nullptr);
	peer->HandleIceConnectionState(static_cast<int>(state));
}

void OnDataChannel(GstElement *, GstWebRTCDataChannel *channel, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleDataChannel(channel);
}

void OnMessageString(GstWebRTCDataChannel *, gchar *text, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleChannelMessage(text ? std::string(text) : std::string(), false);
}

// The byte size is passed on, so payloads with zero bytes inside stay whole; a null GBytes becomes
// an empty binary message.
void OnMessageData(GstWebRTCDataChannel *, GBytes *bytes, gpointer data)
{
	auto peer = LockRelay(data);
	if (!peer)
		return;
	gsize size = 0;
	const void *raw = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
	peer->HandleChannelMessage(raw ? std::string(static_cast<const char *>(raw), size) : std::string(), true);
}

void OnPadAdded(GstElement *, GstPad *pad, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandlePadAdded(pad);
}

void OnNewJitterBuffer(GstElement *, GstElement *jitterbuffer, guint, guint ssrc, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleNewJitterBuffer(jitterbuffer, ssrc);
}

// Returning CONTINUE keeps the watch attached; only Destroy removes it, on the network thread
// whose context it was attached to.
gboolean OnBusMessage(GstBus *, GstMessage *message, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleBusMessage(message);
	return G_SOURCE_CONTINUE;
}

// Runs on the streaming thread before the depayloader, so it sees raw RTP packets; it never drops
// a buffer.
GstPadProbeReturn OnVideoRtp(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	auto peer = LockRelay(data);
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	if (!peer || !buffer)
		return GST_PAD_PROBE_OK;
	return peer->HandleVideoRtp(buffer);
}

// The sample is pulled and released even when the peer is gone, so the appsink's queue keeps
// draining during teardown.
GstFlowReturn OnVideoSample(GstAppSink *sink, gpointer data)
{
	GstSample *sample = gst_app_sink_pull_sample(sink);
	if (!sample)
		return GST_FLOW_OK;
	if (auto peer = LockRelay(data))
		peer->HandleAccessUnit(sample);
	gst_sample_unref(sample);
	return GST_FLOW_OK;
}

GstFlowReturn OnAudioSample(GstAppSink *sink, gpointer data)
{
	GstSample *sample = gst_app_sink_pull_sample(sink);
	if (!sample)
		return GST_FLOW_OK;
	if (auto peer = LockRelay(data))
		peer->HandleAudioSample(sample);
	gst_sample_unref(sample);
	return GST_FLOW_OK;
}

using SharedWatch = std::shared_ptr<JitterBufferWatch>;

// Each of the two probes on a jitter buffer owns one of these shared_ptr copies, so the watch
// lives as long as either probe, independent of jitterbuffers_.
void FreeWatch(gpointer data)
{
	delete static_cast<SharedWatch *>(data);
}

// Fails for buffers that do not map as RTP; the probes then let them pass uncounted.
bool ReadSeq(GstBuffer *buffer, uint16_t *seq)
{
	GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
	if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
		return false;
	*seq = gst_rtp_buffer_get_seq(&rtp);
	gst_rtp_buffer_unmap(&rtp);
	return true;
}

// Records when each sequence number first entered the jitter buffer, in ring slot seq modulo the
// ring size; a time of 0 marks a free slot. A repeat of a sequence number already waiting keeps
// its first time, while a different number mapping to the same slot takes the slot over.
GstPadProbeReturn OnJitterBufferIn(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	uint16_t seq;
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	if (!buffer || !ReadSeq(buffer, &seq))
		return GST_PAD_PROBE_OK;
	auto &watch = **static_cast<SharedWatch *>(data);
	std::lock_guard<std::mutex> lock(watch.mutex);
	auto &slot = watch.arrivals[seq % watch.arrivals.size()];
	if (slot.second == 0 || slot.first != seq)
		slot = {seq, MonotonicUs()};
	return GST_PAD_PROBE_OK;
}

// Counts a packet only if its slot still holds the same number: e.g. in at 1000000 us and out at
// 1040000 us adds 0.04 s to delay_seconds and one to emitted. Clearing the slot stops a second
// emission of that number from being counted twice.
GstPadProbeReturn OnJitterBufferOut(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	uint16_t seq;
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	if (!buffer || !ReadSeq(buffer, &seq))
		return GST_PAD_PROBE_OK;
	auto &watch = **static_cast<SharedWatch *>(data);
	std::lock_guard<std::mutex> lock(watch.mutex);
	auto &slot = watch.arrivals[seq % watch.arrivals.size()];
	if (slot.second != 0 && slot.first == seq) {
		watch.delay_seconds += static_cast<double>(MonotonicUs() - slot.second) / 1e6;
		watch.emitted++;
		slot.second = 0;
	}
	return GST_PAD_PROBE_OK;
}

// A promise reply is taken to "norvane_sig" and completes the waiting step there.
struct PromiseContext {
	LoopThread *signaling;
	std::shared_ptr<Completion> completion;
	bool wants_answer;
};

void FreePromiseContext(gpointer data)
{
	delete static_cast<PromiseContext *>(data);
}

// Called on whatever thread webrtcbin replies from. The promise is referenced so it survives until
// the posted closure has read it there; gst_promise_wait returns at once on a promise that has
// already replied.
void OnPromiseReply(GstPromise *promise, gpointer data)
{
	auto *ctx = static_cast<PromiseContext *>(data);
	gst_promise_ref(promise);
	ctx->signaling->Post([promise, completion = ctx->completion, wants_answer = ctx->wants_answer] {
		bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
		const GstStructure *reply = ok ? gst_promise_get_reply(promise) : nullptr;
		// A reply that carries an error field counts as failure even though the promise itself
		// replied.
		if (reply && gst_structure_has_field(reply, "error"))
			ok = false;
		std::string text;
		if (ok && wants_answer) {
			GstWebRTCSessionDescription *answer = nullptr;
			if (reply)
				gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
						  nullptr);
			if (answer) {
				gchar *sdp = gst_sdp_message_as_text(answer->sdp);
				text = sdp ? sdp : "";
				g_free(sdp);
				gst_webrtc_session_description_free(answer);
			}
			// For create-answer, success also needs an answer that turns into non-empty SDP text.
			ok = !text.empty();
		}
		gst_promise_unref(promise);
		completion->Finish(ok, std::move(text));
	});
}

void OnStatsReply(GstPromise *promise, gpointer data);

// libnice gathers on loopback only when told to; a host with nothing but loopback (a private
// network namespace) would otherwise have no candidate at all.
bool HasNonLoopbackAddress()
{
	// If the interfaces cannot be listed, this reports true, so no loopback address is added.
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return true;
	bool found = false;
	for (ifaddrs *a = list; a && !found; a = a->ifa_next) {
		// Only interfaces that are up, running, not loopback and carry an IPv4 or IPv6 address
		// count; the loop stops at the first one.
		if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) ||
		    !(a->ifa_flags & IFF_RUNNING))
			continue;
		found = a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6;
	}
	freeifaddrs(list);
	return found;
}

GstElement *Make(const char *factory)
{
	return gst_element_factory_make(factory, nullptr);
}

// Null when capsfilter cannot be made; AddBranch then rejects the whole chain.
GstElement *MakeCapsFilter(const char *caps_text)
{
	GstElement *filter = Make("capsfilter");
	if (!filter)
		return nullptr;
	GstCaps *caps = gst_caps_from_string(caps_text);
	g_object_set(filter, "caps", caps, nullptr);
	gst_caps_unref(caps);
	return filter;
}

} // namespace

// The ICE server array is turned into URLs here and the copied pointer cleared, so config_ never
// refers to the caller's array after construction.
Peer::Peer(relmux_runtime_t *runtime, const relmux_peer_config_t &config) : runtime_(runtime), config_(config)
{
	ice_urls_ = ConvertIceServers(config.ice_servers, config.ice_server_count, config.network_mode);
	config_.ice_servers = nullptr;
	config_.ice_server_count = 0;
	manual_rotation_ = NormalizeRotation(config.manual_rotation);
	jitter_preset_ = config.jitter_preset;
}

// Releases only the references Destroy has not already released and set to null.
Peer::~Peer()
{
	if (rtpbin_)
		gst_object_unref(rtpbin_);
	if (pipeline_)
		gst_object_unref(pipeline_);
}

// Must be called on a Peer owned by a shared_ptr: self feeds every weak relay. Steps: build
// webrtcbin, configure ICE, create the media side, connect handlers, attach the bus watch, then go
// to PLAYING; on failure CreatePeer runs Destroy.
int32_t Peer::Start()
{
	auto self = shared_from_this();
	pipeline_ = gst_pipeline_new(nullptr);
	webrtc_ = Make("webrtcbin");
	if (!pipeline_ || !webrtc_) {
		if (webrtc_)
			gst_object_unref(webrtc_);
		webrtc_ = nullptr;
		runtime_->Log(kLogError, "Failed to create the peer connection: webrtcbin is not available");
		return RELMUX_ERR_CREATE;
	}
	// The pipeline takes ownership of webrtcbin here, which is why Destroy never unrefs webrtc_
	// itself.
	gst_bin_add(GST_BIN(pipeline_), webrtc_);
	g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
		     GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
	ApplyLatency();
	// One STUN server at most; each TURN URL is added on its own and the added result is not
	// checked.
	if (!ice_urls_.stun.empty())
		g_object_set(webrtc_, "stun-server", ice_urls_.stun.c_str(), nullptr);
	for (const std::string &turn : ice_urls_.turn) {
		gboolean added = FALSE;
		g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
	}

	GstObject *ice = nullptr;
	g_object_get(webrtc_, "ice-agent", &ice, nullptr);
	if (ice) {
		// The RTP port range is set only when PortRangeApplies accepts the configured pair.
		if (PortRangeApplies(config_.udp_port_min, config_.udp_port_max)) {
			g_object_set(ice, "min-rtp-port", static_cast<guint>(config_.udp_port_min), "max-rtp-port",
				     static_cast<guint>(config_.udp_port_max), nullptr);
		}
		GObject *agent = nullptr;
		g_object_get(ice, "agent", &agent, nullptr);
		if (agent) {
			// The plug-in maps its own ports; libnice's UPnP would announce to the LAN.
			g_object_set(agent, "upnp", FALSE, nullptr);
			g_object_unref(agent);
		}
		// Loopback is added only when no other usable address exists.
		if (!HasNonLoopbackAddress()) {
			gboolean added = FALSE;
			g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
		}
		gst_object_unref(ice);
	}

	// PeerMedia reports decoded frame sizes back through SetVideoSize into telemetry.
	media_ = std::make_unique<PeerMedia>(runtime_, config_, manual_rotation_, jitter_preset_,
					     [this](int32_t w, int32_t h) { SetVideoSize(w, h); });
	SetVideoSink(media_->VideoSink());
	SetAudioDataSink(media_->AudioSink());

	webrtc_handlers_.push_back(Connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidate), self));
	webrtc_handlers_.push_back(
	    Connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(OnIceConnectionState), self));
	webrtc_handlers_.push_back(Connect(webrtc_, "on-data-channel", G_CALLBACK(OnDataChannel), self));
	webrtc_handlers_.push_back(Connect(webrtc_, "pad-added", G_CALLBACK(OnPadAdded), self));
	// gst_bin_get_by_name returns a new reference, held until Destroy or the destructor.
	rtpbin_ = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
	if (rtpbin_) {
		// After webrtcbin's own handler, which switches NACK off for video under BUNDLE.
		rtpbin_handler_ = Connect(rtpbin_, "new-jitterbuffer", G_CALLBACK(OnNewJitterBuffer), self, true);
	}

	GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
	bus_watch_ = gst_bus_create_watch(bus);
	// The watch is created here but attached to the network thread's context, so bus messages are
	// handled on that thread.
	g_source_set_callback(bus_watch_, G_SOURCE_FUNC(OnBusMessage), NewRelay(self), FreeRelayNotify);
	g_source_attach(bus_watch_, runtime_->network_thread->Context());
	gst_object_unref(bus);

	GstStateChangeReturn started = GST_STATE_CHANGE_FAILURE;
	// The state change runs on the worker thread and Invoke waits for it, so started holds the
	// result before it is checked.
	runtime_->worker_thread->Invoke([&] { started = gst_element_set_state(pipeline_, GST_STATE_PLAYING); });
	if (started == GST_STATE_CHANGE_FAILURE) {
		runtime_->Log(kLogError, "Failed to create the peer connection: the pipeline did not start");
		return RELMUX_ERR_CREATE;
	}
	return RELMUX_OK;
}

// Order matters: destroyed_ is set first so every handler still in flight returns early; the
// signaling thread drops audio, channel and signal handlers; the sink is cleared so no access unit
// is delivered; the pipeline stops before the video thread is joined; the bus watch goes on its
// own thread; queued closures are flushed; open negotiation steps fail.
void Peer::Destroy()
{
	destroyed_ = true;
	if (media_)
		media_->MarkDestroyed();
	relmux_runtime_t *rt = runtime_;
	// Runs inline if Destroy is itself called on the signaling thread.
	rt->signaling_thread->Invoke([&] {
		if (audio_registered_) {
			std::shared_ptr<PeerAudioTrack> track;
			{
				std::lock_guard<std::mutex> lock(media_mutex_);
				track = audio_track_;
			}
			if (track && rt->audio_device)
				rt->audio_device->RemoveTrack(track.get());
			audio_registered_ = false;
		}
		{
			std::lock_guard<std::mutex> lock(channel_mutex_);
			if (data_channel_) {
				for (gulong id : channel_handlers_)
					g_signal_handler_disconnect(data_channel_, id);
				channel_handlers_.clear();
				gst_object_unref(data_channel_);
				data_channel_ = nullptr;
			}
		}
		if (webrtc_) {
			for (gulong id : webrtc_handlers_)
				g_signal_handler_disconnect(webrtc_, id);
		}
		webrtc_handlers_.clear();
		if (rtpbin_ && rtpbin_handler_)
			g_signal_handler_disconnect(rtpbin_, rtpbin_handler_);
		rtpbin_handler_ = 0;
	});
	{
		// Cleared before the pipeline stops, so an appsink callback still running finds no sink to
		// deliver into.
		std::lock_guard<std::mutex> lock(video_sink_mutex_);
		video_sink_.reset();
	}
	if (pipeline_)
		rt->worker_thread->Invoke([&] { gst_element_set_state(pipeline_, GST_STATE_NULL); });
	if (media_)
		media_->StopVideo(); // the branch has let go: the decoding thread is joined here
	rt->network_thread->Invoke([&] {
		if (bus_watch_) {
			g_source_destroy(bus_watch_);
			g_source_unref(bus_watch_);
			bus_watch_ = nullptr;
		}
	});
	// Whatever was posted before the pipeline stopped runs now and finds the peer destroyed.
	rt->signaling_thread->Invoke([] {});
	// Empty Invokes wait until each thread has run everything queued ahead of them.
	rt->worker_thread->Invoke([] {});
	// Also sets pipeline_failed_, so any Emit after Destroy fails at once instead of waiting.
	FailPending();
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		jitterbuffers_.clear();
		audio_track_.reset();
		retired_audio_tracks_.clear();
	}
	if (rtpbin_) {
		gst_object_unref(rtpbin_);
		rtpbin_ = nullptr;
	}
	if (pipeline_) {
		gst_object_unref(pipeline_);
		pipeline_ = nullptr;
	}
	webrtc_ = nullptr;
}

// Registration and the pipeline_failed_ check share one lock: either the step is failed here, or
// it is already in pending_ when FailPending copies the list. ctx passes to the promise, and the
// signal is emitted on the signaling thread, which is also where the reply is completed.
std::shared_ptr<Completion> Peer::Emit(const char *signal, GstWebRTCSessionDescription *desc, bool wants_answer)
{
	auto completion = std::make_shared<Completion>();
	{
		std::lock_guard<std::mutex> lock(pending_mutex_);
		if (pipeline_failed_) {
			completion->Finish(false);
			return completion;
		}
		pending_.push_back(completion);
	}
	auto *ctx = new PromiseContext{runtime_->signaling_thread.get(), completion, wants_answer};
	runtime_->signaling_thread->Invoke([&] {
		GstPromise *promise = gst_promise_new_with_change_func(OnPromiseReply, ctx, FreePromiseContext);
		// Each description-setting step passes its description; create-answer is called with null
		// here.
		if (desc)
			g_signal_emit_by_name(webrtc_, signal, desc, promise);
		else
			g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
		// Only this reference is dropped; webrtcbin answers through the promise it was handed.
		gst_promise_unref(promise);
	});
	return completion;
}

// Removes the step from pending_ once it is done, so FailPending no longer sees it.
bool Peer::WaitFor(const std::shared_ptr<Completion> &completion)
{
	const bool ok = completion->Wait();
	std::lock_guard<std::mutex> lock(pending_mutex_);
	std::erase(pending_, completion);
	return ok;
}

// The list is copied under the lock and finished outside it, so Completion's lock is never taken
// while pending_mutex_ is held. pipeline_failed_ is never reset.
void Peer::FailPending()
{
	std::vector<std::shared_ptr<Completion>> pending;
	{
		std::lock_guard<std::mutex> lock(pending_mutex_);
		pipeline_failed_ = true;
		pending = pending_;
	}
	for (auto &c : pending)
		c->Finish(false);
}

// Blocks through three promise steps: set remote, create answer, set local. It must not run on the
// signaling thread, because a successful step is only finished there. On success *out_answer_sdp
// gets a malloc'd copy for the caller to free; on failure it is left untouched.
int32_t Peer::SetRemoteOfferAndCreateAnswer(const char *offer_sdp, char **out_answer_sdp)
{
	if (!webrtc_ || destroyed_)
		return RELMUX_ERR_INVALID_ARG;
	const std::string offer = offer_sdp;
	std::string error;
	if (!ValidateOfferText(offer, &error)) {
		runtime_->Log(kLogError, error.c_str());
		return RELMUX_ERR_SDP;
	}
	const OfferPlan plan = PlanAnswer(offer);
	if (!plan.has_acceptable_video) {
		runtime_->Log(kLogError, plan.has_video
					     ? "Offer has no H.264 video that can be received (packetization-mode 1, "
					       "profile up to Main)"
					     : "Offer has no video");
		return RELMUX_ERR_SDP;
	}

	GstSDPMessage *sdp = nullptr;
	// Candidates the network mode excludes are removed from the offer text before it is parsed.
	if (gst_sdp_message_new_from_text(StripExcludedCandidates(offer, config_.network_mode).c_str(), &sdp) !=
	    GST_SDP_OK) {
		runtime_->Log(kLogError, "Failed to parse SessionDescription.");
		return RELMUX_ERR_SDP;
	}
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		// mids_ follows the offer's m-line order, so an index into it is an m-line index; video
		// SSRC sets only grow across renegotiations.
		mids_.clear();
		for (const OfferMedia &m : plan.media) {
			mids_.push_back(m.mid);
			if (m.kind == "video") {
				video_ssrcs_.insert(m.ssrcs.begin(), m.ssrcs.end());
				rtx_ssrcs_.insert(m.rtx_ssrcs.begin(), m.rtx_ssrcs.end());
				// The rotation extension id is taken from video sections that list payloads; with
				// none it keeps its earlier value.
				if (!m.payloads.empty())
					cvo_extension_id_ = m.cvo_extension_id;
			}
		}
	}
	GstWebRTCSessionDescription *remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
	auto step = Emit("set-remote-description", remote, false);
	gst_webrtc_session_description_free(remote);
	if (!WaitFor(step))
		return RELMUX_ERR_SDP;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		remote_set_ = true;
	}

	// Transceivers are shaped after the remote description is set and before the answer is
	// created, so the answer reflects their direction and codecs.
	runtime_->signaling_thread->Invoke([&] { PrepareTransceivers(plan); });

	step = Emit("create-answer", nullptr, true);
	if (!WaitFor(step))
		return RELMUX_ERR_SDP;
	const std::string answer = RestoreProfileLevelIds(step->Answer(), plan);
	if (answer.empty() || gst_sdp_message_new_from_text(answer.c_str(), &sdp) != GST_SDP_OK)
		return RELMUX_ERR_SDP;
	GstWebRTCSessionDescription *local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
	step = Emit("set-local-description", local, false);
	gst_webrtc_session_description_free(local);
	if (!WaitFor(step))
		return RELMUX_ERR_SDP;

	// Jitter buffers of a renegotiated stream may already exist.
	std::vector<uint32_t> ssrcs;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		ssrcs.assign(video_ssrcs_.begin(), video_ssrcs_.end());
	}
	// false leaves video_ssrc_ alone and only turns retransmission on for jitter buffers that
	// already exist.
	for (uint32_t ssrc : ssrcs)
		MarkVideoSsrc(ssrc, false);

	// malloc, not new, so the caller can free it with free.
	char *copy = static_cast<char *>(std::malloc(answer.size() + 1));
	if (!copy)
		return RELMUX_ERR_SEND;
	std::memcpy(copy, answer.c_str(), answer.size() + 1);
	*out_answer_sdp = copy;
	return RELMUX_OK;
}

// Runs on the signaling thread. Each audio or video section that is not rejected gets a
// receive-only transceiver: the one already bound to its mid, or a new one. Null caps, for a
// section without payloads, leave codec preference unset; NACK is requested for video only.
void Peer::PrepareTransceivers(const OfferPlan &plan)
{
	GArray *transceivers = nullptr;
	g_signal_emit_by_name(webrtc_, "get-transceivers", &transceivers);
	for (const OfferMedia &media : plan.media) {
		const bool video = media.kind == "video";
		if ((!video && media.kind != "audio") || media.rejected)
			continue;
		GstCaps *caps =
		    media.payloads.empty() ? nullptr : gst_caps_from_string(CodecPreferenceCaps(media).c_str());
		GstWebRTCRTPTransceiver *found = nullptr;
		for (guint i = 0; transceivers && i < transceivers->len && !found; ++i) {
			auto *t = g_array_index(transceivers, GstWebRTCRTPTransceiver *, i);
			gchar *mid = nullptr;
			g_object_get(t, "mid", &mid, nullptr);
			if (mid && media.mid == mid)
				found = t;
			g_free(mid);
		}
		if (found) {
			g_object_set(found, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
				     "codec-preferences", caps, "do-nack", video ? TRUE : FALSE, nullptr);
		} else {
			GstWebRTCRTPTransceiver *added = nullptr;
			g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
					      caps, &added);
			if (added) {
				g_object_set(added, "do-nack", video ? TRUE : FALSE, nullptr);
				gst_object_unref(added);
			}
		}
		if (caps)
			gst_caps_unref(caps);
	}
	if (transceivers)
		g_array_unref(transceivers);
}

int32_t Peer::AddIceCandidate(const char *sdp_mid, int32_t sdp_mline_index, const char *candidate)
{
	if (!webrtc_ || destroyed_)
		return RELMUX_ERR_INVALID_ARG;
	std::string text = candidate;
	if (!PassesNetworkFilter(config_.network_mode, text))
		return RELMUX_OK;
	if (!IsWellFormedCandidate(text))
		return RELMUX_ERR_CANDIDATE;
	// A leading "a=" attribute prefix is stripped before the text goes to webrtcbin.
	if (text.rfind("a=", 0) == 0)
		text.erase(0, 2);
	const std::string mid = sdp_mid ? sdp_mid : "";
	int32_t mline = sdp_mline_index;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		if (!mid.empty()) {
			bool found = false;
			for (size_t i = 0; i < mids_.size() && !found; ++i) {
				if (mids_[i] == mid) {
					mline = static_cast<int32_t>(i);
					found = true;
				}
			}
			if (!found && remote_set_)
				return RELMUX_ERR_CANDIDATE;
		}
		if (remote_set_ && (mline < 0 || static_cast<size_t>(mline) >= mids_.size()))
			return RELMUX_ERR_CANDIDATE;
	}
	// A negative index is rejected even before the remote offer is set.
	if (mline < 0)
		return RELMUX_ERR_CANDIDATE;
	runtime_->signaling_thread->Invoke(
	    [&] { g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), text.c_str()); });
	return RELMUX_OK;
}

// The preset is stored even without a pipeline; latency is applied on the worker thread, waiting
// for it.
int32_t Peer::SetJitterPreset(int32_t preset)
{
	jitter_preset_ = preset;
	if (media_)
		media_->SetJitterPreset(preset);
	if (webrtc_ && !destroyed_)
		runtime_->worker_thread->Invoke([this] { ApplyLatency(); });
	return RELMUX_OK;
}

// A preset with a delay wins over the adaptive value. An unchanged value returns early, and
// latency is recalculated only while the pipeline is PLAYING.
void Peer::ApplyLatency()
{
	// The jitter buffer's latency bounds how long it waits for a missing packet; with no preset
	// it follows the measured jitter and retransmission round trip (AdaptLatency).
	const guint ms = static_cast<guint>(JitterPresetDelayMs(jitter_preset_).value_or(adaptive_latency_ms_.load()));
	guint current = 0;
	g_object_get(webrtc_, "latency", &current, nullptr);
	if (current == ms)
		return;
	g_object_set(webrtc_, "latency", ms, nullptr);
	if (pipeline_ && GST_STATE(pipeline_) == GST_STATE_PLAYING)
		gst_bin_recalculate_latency(GST_BIN(pipeline_));
}

// E.g. a 30 ms round trip and 0.005 s jitter want 60 + 20 + 20 = 100 ms, then are clamped between
// kAdaptiveLatencyMs and kAdaptiveLatencyMaxMs.
void Peer::AdaptLatency(double jitter_seconds, double retransmission_rtt_ms)
{
	// Room for a retransmission (twice its round trip) and for the arrival spread (four times the
	// interarrival jitter); never below the starting value, which absorbs a stalled receive thread.
	const double wanted = 2.0 * retransmission_rtt_ms + 4.0 * jitter_seconds * 1000.0 + 20.0;
	const int target = std::clamp(static_cast<int>(wanted), kAdaptiveLatencyMs, kAdaptiveLatencyMaxMs);
	// Changes under 10 ms are ignored, so small swings in the measurements do not reset latency
	// again and again.
	if (std::abs(target - adaptive_latency_ms_.load()) < 10)
		return;
	// Stored even under a preset, so clearing the preset starts from the latest measured value.
	adaptive_latency_ms_ = target;
	if (JitterPresetDelayMs(jitter_preset_).has_value())
		return;
	WeakPeer weak = weak_from_this();
	// Applied later on the worker thread through a weak reference, so a peer destroyed meanwhile
	// is skipped.
	runtime_->worker_thread->Post([weak] {
		auto self = weak.lock();
		if (self && !self->destroyed_ && self->webrtc_)
			self->ApplyLatency();
	});
}

void Peer::SetManualRotation(int32_t degrees)
{
	manual_rotation_ = NormalizeRotation(degrees);
	if (media_)
		media_->SetManualRotation(manual_rotation_);
}

// Returns RELMUX_ERR_CHANNEL_NOT_OPEN when there is no control channel or it is not open; the
// check and the send run under channel_mutex_ on the signaling thread, so Destroy cannot release
// the channel between them.
int32_t Peer::SendCtrlMessage(const uint8_t *data, size_t len)
{
	const std::string text(reinterpret_cast<const char *>(data), len);
	int32_t result = RELMUX_ERR_CHANNEL_NOT_OPEN;
	runtime_->signaling_thread->Invoke([&] {
		std::lock_guard<std::mutex> lock(channel_mutex_);
		if (!data_channel_)
			return;
		GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
		g_object_get(data_channel_, "ready-state", &state, nullptr);
		if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
			return;
		// 1.22 reports no send result; a channel that is open takes the message.
		gst_webrtc_data_channel_send_string(data_channel_, text.c_str());
		result = RELMUX_OK;
	});
	return result;
}

// The stats request is asynchronous and throttled, so the snapshot returned may not yet include
// its result.
void Peer::GetTelemetry(relmux_telemetry_t *out)
{
	RequestStatsUpdate();
	std::lock_guard<std::mutex> lock(telemetry_mutex_);
	*out = telemetry_.telemetry;
}

void Peer::SetVideoSink(std::shared_ptr<VideoAccessUnitSink> sink)
{
	std::lock_guard<std::mutex> lock(video_sink_mutex_);
	video_sink_ = std::move(sink);
}

// 0 when there is no webrtcbin.
int Peer::LatencyMs()
{
	guint ms = 0;
	if (webrtc_)
		g_object_get(webrtc_, "latency", &ms, nullptr);
	return static_cast<int>(ms);
}

std::shared_ptr<PeerAudioTrack> Peer::CurrentAudioTrack()
{
	std::lock_guard<std::mutex> lock(media_mutex_);
	return audio_track_;
}

void Peer::SetVideoSize(int32_t width, int32_t height)
{
	std::lock_guard<std::mutex> lock(telemetry_mutex_);
	telemetry_.telemetry.width = static_cast<uint32_t>(width);
	telemetry_.telemetry.height = static_cast<uint32_t>(height);
}

// Runs on a webrtcbin thread; the candidate text is copied, and the filter and the mid lookup run
// on the signaling thread. An index past mids_ yields an empty mid.
void Peer::HandleIceCandidate(guint mline, const char *candidate)
{
	if (destroyed_ || !candidate || !*candidate)
		return;
	WeakPeer weak = weak_from_this();
	runtime_->signaling_thread->Post([weak, mline, text = std::string(candidate)] {
		auto self = weak.lock();
		if (!self || self->destroyed_)
			return;
		if (!PassesNetworkFilter(self->config_.network_mode, text) || !self->config_.on_local_candidate)
			return;
		std::string mid;
		{
			std::lock_guard<std::mutex> lock(self->media_mutex_);
			if (mline < self->mids_.size())
				mid = self->mids_[mline];
		}
		self->config_.on_local_candidate(self->config_.user_data, mid.c_str(), static_cast<int32_t>(mline),
						 text.c_str());
	});
}

void Peer::HandleIceConnectionState(int state)
{
	WeakPeer weak = weak_from_this();
	runtime_->signaling_thread->Post([weak, state] {
		if (auto self = weak.lock())
			self->OnStateOnSignaling(state);
	});
}

// Runs on the signaling thread. Values outside 0 to 5 are reported as 6, e.g. 7 becomes 6. States
// 2 and 3, connected and completed in GStreamer's enum, trigger a stats refresh; path_type is read
// beforehand, so the callback gets the path known so far.
void Peer::OnStateOnSignaling(int state)
{
	if (destroyed_)
		return;
	const int32_t ice_state = state >= 0 && state <= 5 ? state : 6;
	int32_t path_type;
	{
		std::lock_guard<std::mutex> lock(telemetry_mutex_);
		path_type = telemetry_.telemetry.path_type;
		telemetry_.telemetry.ice_state = ice_state;
	}
	if (ice_state == 2 || ice_state == 3)
		RequestStatsUpdate();
	if (!destroyed_ && config_.on_state)
		config_.on_state(config_.user_data, ice_state, path_type);
}

// Only a channel with the control label is kept; a new one replaces the old, whose handlers are
// disconnected first.
void Peer::HandleDataChannel(GstWebRTCDataChannel *channel)
{
	if (destroyed_ || !channel)
		return;
	gchar *label = nullptr;
	g_object_get(channel, "label", &label, nullptr);
	const bool accepted = IsControlChannelLabel(label);
	g_free(label);
	if (!accepted)
		return;
	auto self = shared_from_this();
	// Handlers go on here, inside on-data-channel: connected any later, first messages are lost.
	std::lock_guard<std::mutex> lock(channel_mutex_);
	// Checked again under channel_mutex_, which Destroy also holds while releasing the channel, so
	// a channel arriving mid-teardown is never kept with live handlers.
	if (destroyed_)
		return;
	if (data_channel_) {
		for (gulong id : channel_handlers_)
			g_signal_handler_disconnect(data_channel_, id);
		gst_object_unref(data_channel_);
	}
	channel_handlers_.clear();
	data_channel_ = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
	channel_handlers_.push_back(Connect(channel, "on-message-string", G_CALLBACK(OnMessageString), self));
	channel_handlers_.push_back(Connect(channel, "on-message-data", G_CALLBACK(OnMessageData), self));
}

// Called on the data channel's thread; the message is moved to the signaling thread, where the
// user callback runs.
void Peer::HandleChannelMessage(std::string bytes, bool binary)
{
	if (destroyed_)
		return;
	WeakPeer weak = weak_from_this();
	runtime_->signaling_thread->Post([weak, bytes = std::move(bytes), binary] {
		if (auto self = weak.lock())
			self->OnMessageOnSignaling(bytes, binary);
	});
}

// A ping is answered with a pong carrying the current jitter-buffer delay and goes no further; any
// other message goes to the user callback, with null data when empty.
void Peer::OnMessageOnSignaling(const std::string &bytes, bool binary)
{
	if (destroyed_)
		return;
	const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
	int64_t seq = 0, t_send_ms = 0;
	if (ParseCtrlPing(data, bytes.size(), binary, &seq, &t_send_ms)) {
		RequestStatsUpdate();
		double jitter_ms;
		{
			std::lock_guard<std::mutex> lock(telemetry_mutex_);
			jitter_ms = telemetry_.telemetry.jitter_buffer_ms;
		}
		const std::string pong = FormatCtrlPong(seq, t_send_ms, jitter_ms);
		if (pong.empty())
			return;
		std::lock_guard<std::mutex> lock(channel_mutex_);
		if (!data_channel_)
			return;
		GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
		g_object_get(data_channel_, "ready-state", &state, nullptr);
		if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
			gst_webrtc_data_channel_send_string(data_channel_, pong.c_str());
		return;
	}
	if (config_.on_ctrl_message)
		config_.on_ctrl_message(config_.user_data, bytes.empty() ? nullptr : data, bytes.size());
}

// Any element missing means no element is added and all are released. Otherwise all join the
// pipeline, are linked in order, and move to the pipeline's state from the last one back, so each
// is ready before its upstream neighbour can push; the new pad links last.
bool Peer::AddBranch(GstPad *pad, const std::vector<GstElement *> &chain)
{
	for (GstElement *e : chain) {
		if (!e) {
			for (GstElement *other : chain) {
				if (other)
					gst_object_unref(other);
			}
			return false;
		}
	}
	for (GstElement *e : chain)
		gst_bin_add(GST_BIN(pipeline_), e);
	for (size_t i = 0; i + 1 < chain.size(); ++i) {
		if (!gst_element_link(chain[i], chain[i + 1]))
			return false;
	}
	for (auto it = chain.rbegin(); it != chain.rend(); ++it)
		gst_element_sync_state_with_parent(*it);
	GstPad *sink = gst_element_get_static_pad(chain.front(), "sink");
	const bool linked = gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
	gst_object_unref(sink);
	return linked;
}

// Routes by the first caps structure, matching encoding names in either case. Any other stream
// gets a fakesink, so no source pad of webrtcbin is left unlinked.
void Peer::HandlePadAdded(GstPad *pad)
{
	if (destroyed_ || GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
		return;
	GstCaps *caps = gst_pad_get_current_caps(pad);
	if (!caps)
		caps = gst_pad_query_caps(pad, nullptr);
	std::string media, encoding;
	if (caps && gst_caps_get_size(caps) > 0) {
		const GstStructure *s = gst_caps_get_structure(caps, 0);
		if (const char *m = gst_structure_get_string(s, "media"))
			media = m;
		if (const char *e = gst_structure_get_string(s, "encoding-name"))
			encoding = e;
	}
	if (caps)
		gst_caps_unref(caps);
	if (media == "video" && strcasecmp(encoding.c_str(), "H264") == 0)
		LinkVideoBranch(pad);
	else if (media == "audio" && strcasecmp(encoding.c_str(), "OPUS") == 0)
		LinkAudioBranch(pad);
	else
		LinkDiscardBranch(pad);
}

// depay, access-unit caps, h264parse, byte-stream caps, appsink. config-interval -1 makes the
// parser send SPS and PPS with every IDR. The probe on the depayloader's sink pad sees each RTP
// packet before depayloading.
void Peer::LinkVideoBranch(GstPad *pad)
{
	auto self = shared_from_this();
	GstElement *depay = Make("rtph264depay");
	GstElement *sink = Make("appsink");
	// Without the filter after the depayloader, sliced frames split and cost a frame of latency.
	std::vector<GstElement *> chain = {depay, MakeCapsFilter("video/x-h264,alignment=au"), Make("h264parse"),
					   MakeCapsFilter("video/x-h264,stream-format=byte-stream,alignment=au"), sink};
	if (chain[2])
		g_object_set(chain[2], "config-interval", -1, nullptr);
	if (sink) {
		// sync FALSE hands samples over as soon as they arrive; async FALSE keeps the sink from
		// holding up the pipeline's state change.
		g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
		GstAppSinkCallbacks callbacks = {};
		callbacks.new_sample = OnVideoSample;
		gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, NewRelay(self), FreeRelayNotify);
	}
	if (depay) {
		GstPad *depay_sink = gst_element_get_static_pad(depay, "sink");
		gst_pad_add_probe(depay_sink, GST_PAD_PROBE_TYPE_BUFFER, OnVideoRtp, NewRelay(self), FreeRelayNotify);
		gst_object_unref(depay_sink);
	}
	if (!AddBranch(pad, chain))
		return;
	WeakPeer weak = self;
	runtime_->signaling_thread->Post([weak] {
		if (auto p = weak.lock())
			p->OnTrackOnSignaling(true);
	});
}

// Each audio pad gets a fresh track; the previous one is retired and taken off the audio device
// later, on the signaling thread. The caps filter fixes the output to 48 kHz stereo interleaved
// S16LE, the layout HandleAudioSample assumes.
void Peer::LinkAudioBranch(GstPad *pad)
{
	auto self = shared_from_this();
	auto track = std::make_shared<PeerAudioTrack>();
	GstElement *sink = Make("appsink");
	std::vector<GstElement *> chain = {
	    Make("rtpopusdepay"),
	    Make("opusdec"),
	    Make("audioconvert"),
	    Make("audioresample"),
	    MakeCapsFilter("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"),
	    sink};
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		if (audio_track_)
			retired_audio_tracks_.push_back(audio_track_);
		audio_track_ = track;
	}
	if (sink) {
		g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
		GstAppSinkCallbacks callbacks = {};
		callbacks.new_sample = OnAudioSample;
		gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, NewRelay(self), FreeRelayNotify);
	}
	if (!AddBranch(pad, chain))
		return;
	WeakPeer weak = self;
	runtime_->signaling_thread->Post([weak] {
		if (auto p = weak.lock())
			p->OnTrackOnSignaling(false);
	});
}

void Peer::LinkDiscardBranch(GstPad *pad)
{
	GstElement *sink = Make("fakesink");
	if (sink)
		g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
	AddBranch(pad, {sink});
}

// Video needs nothing here. For audio, retired tracks come off the device first, and only those
// removed are dropped from the list, so a track retired meanwhile stays for next time.
void Peer::OnTrackOnSignaling(bool video)
{
	if (destroyed_ || video)
		return;
	std::shared_ptr<PeerAudioTrack> track;
	std::vector<std::shared_ptr<PeerAudioTrack>> retired;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		track = audio_track_;
		retired = retired_audio_tracks_;
	}
	auto &device = runtime_->audio_device;
	if (!track || !device)
		return;
	for (auto &old : retired)
		device->RemoveTrack(old.get());
	{
		// Tracks the device no longer pulls are not needed any more.
		std::lock_guard<std::mutex> lock(media_mutex_);
		std::erase_if(retired_audio_tracks_, [&](const auto &t) {
			return std::find(retired.begin(), retired.end(), t) != retired.end();
		});
	}
	// Removed before adding, so a track already registered is not added twice.
	device->RemoveTrack(track.get());
	device->AddTrack(track.get(), &audio_forwarder_);
	audio_registered_ = true;
	device->Init();
	device->InitPlayout();
	device->StartPlayout();
}

// Frames are bytes over 4, two channels of 16 bits: e.g. 3840 bytes is 960 frames, 20 ms at 48
// kHz.
void Peer::HandleAudioSample(GstSample *sample)
{
	if (destroyed_)
		return;
	std::shared_ptr<PeerAudioTrack> track;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		track = audio_track_;
	}
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	GstMapInfo map;
	if (!track || !buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
		return;
	track->Push(reinterpret_cast<const int16_t *>(map.data), map.size / (2 * sizeof(int16_t)));
	gst_buffer_unmap(buffer, &map);
}

// Runs on the streaming thread and builds one pending entry per RTP timestamp, which
// HandleAccessUnit later matches to depayloaded output. Rotation comes from the low two bits of
// the rotation extension times 90, e.g. 3 gives 270, trying the one-byte then the two-byte header
// form.
GstPadProbeReturn Peer::HandleVideoRtp(GstBuffer *buffer)
{
	GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
	if (destroyed_ || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
		return GST_PAD_PROBE_OK;
	const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
	const uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
	const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
	int rotation = -1;
	const int cvo_id = cvo_extension_id_;
	if (cvo_id > 0) {
		gpointer ext = nullptr;
		guint size = 0;
		guint8 appbits = 0;
		const bool found =
		    gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(cvo_id), 0, &ext, &size) ||
		    gst_rtp_buffer_get_extension_twobytes_header(&rtp, &appbits, static_cast<guint8>(cvo_id), 0, &ext,
								 &size);
		if (found && size >= 1)
			rotation = (*static_cast<const guint8 *>(ext) & 0x3) * 90;
	}
	gst_rtp_buffer_unmap(&rtp);

	// A new SSRC restarts sequence tracking and turns on retransmission for its jitter buffer.
	if (!have_seq_ || ssrc != video_ssrc_seen_) {
		video_ssrc_seen_ = ssrc;
		MarkVideoSsrc(ssrc, true);
	} else {
		// The signed 16-bit difference handles wraparound: last 65535 then 0 gives 1; last 10 then
		// 13 gives 3, which marks a gap; 0 or less is a repeat or late packet and is left out of
		// tracking.
		const int16_t step = static_cast<int16_t>(seq - static_cast<uint16_t>(last_seq_));
		if (step > 1)
			gap_ = true;
		if (step <= 0)
			return GST_PAD_PROBE_OK;
	}
	last_seq_ = seq;
	have_seq_ = true;
	if (rotation >= 0)
		current_rotation_ = rotation;
	if (pending_units_.empty() || pending_units_.back().rtp_timestamp != timestamp) {
		pending_units_.push_back(
		    PendingUnit{GST_BUFFER_PTS(buffer), timestamp, MonotonicUs(), current_rotation_, gap_});
		gap_ = false;
		// At most 64 units wait; the oldest are dropped first.
		while (pending_units_.size() > 64)
			pending_units_.pop_front();
	} else {
		// Later packets of the same frame carry the rotation forward onto the entry already
		// queued.
		pending_units_.back().rotation = current_rotation_;
	}
	return GST_PAD_PROBE_OK;
}

// Matches output to pending entries by PTS. Entries with an older PTS were dropped by the
// depayloader, so they are discarded and the unit is marked as following a gap. An invalid PTS
// takes the oldest entry; with no match the arrival time becomes now.
void Peer::HandleAccessUnit(GstSample *sample)
{
	if (destroyed_)
		return;
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	if (!buffer)
		return;
	if (GstCaps *caps = gst_sample_get_caps(sample); caps && gst_caps_get_size(caps) > 0) {
		const GstStructure *s = gst_caps_get_structure(caps, 0);
		int w = 0, h = 0;
		if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
			stream_width_ = w;
			stream_height_ = h;
		}
	}
	access_units_++;

	EncodedAccessUnit unit;
	const GstClockTime pts = GST_BUFFER_PTS(buffer);
	while (!pending_units_.empty()) {
		const PendingUnit &front = pending_units_.front();
		if (front.pts == pts || !GST_CLOCK_TIME_IS_VALID(pts)) {
			unit.rtp_timestamp = front.rtp_timestamp;
			unit.first_packet_arrival_us = front.arrival_us;
			unit.rotation = front.rotation;
			unit.missing_frames = front.missing_frames;
			pending_units_.pop_front();
			break;
		}
		// A newer entry belongs to a later unit, so it is kept and this unit gets no RTP metadata.
		if (GST_CLOCK_TIME_IS_VALID(front.pts) && front.pts > pts)
			break;
		// A unit the depayloader dropped: the next one follows a gap.
		unit.missing_frames = true;
		pending_units_.pop_front();
	}
	if (unit.first_packet_arrival_us == 0)
		unit.first_packet_arrival_us = MonotonicUs();
	unit.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);

	std::shared_ptr<VideoAccessUnitSink> sink;
	{
		std::lock_guard<std::mutex> lock(video_sink_mutex_);
		sink = video_sink_;
	}
	if (!sink)
		return;
	GstMapInfo map;
	if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
		return;
	// The data points into the mapped buffer and is valid only until OnAccessUnit returns.
	unit.data = map.data;
	unit.size = map.size;
	sink->OnAccessUnit(unit);
	gst_buffer_unmap(buffer, &map);
}

// Covers jitter buffers created before the SSRC was known as video; HandleNewJitterBuffer covers
// those created after, so retransmission is enabled whichever comes first.
void Peer::MarkVideoSsrc(uint32_t ssrc, bool seen_on_video_branch)
{
	std::shared_ptr<JitterBufferWatch> watch;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		video_ssrcs_.insert(ssrc);
		if (seen_on_video_branch)
			video_ssrc_ = ssrc;
		auto it = jitterbuffers_.find(ssrc);
		if (it != jitterbuffers_.end())
			watch = it->second;
	}
	if (watch)
		g_object_set(watch->element, "do-retransmission", TRUE, nullptr);
}

// Runs in rtpbin's new-jitterbuffer signal, after webrtcbin's own handler. A later buffer for the
// same SSRC replaces the stored watch; the probes added here each hold their own copy of it.
void Peer::HandleNewJitterBuffer(GstElement *jitterbuffer, guint ssrc)
{
	// Start with a few packets in order instead of waiting out the whole latency first: the
	// sinks do not synchronise, so that wait would only delay the first frame.
	g_object_set(jitterbuffer, "faststart-min-packets", 2u, nullptr);
	auto watch = std::make_shared<JitterBufferWatch>(jitterbuffer);
	bool video;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		jitterbuffers_[ssrc] = watch;
		video = video_ssrcs_.count(ssrc) > 0;
	}
	if (video)
		g_object_set(jitterbuffer, "do-retransmission", TRUE, nullptr);
	if (GstPad *in = gst_element_get_static_pad(jitterbuffer, "sink")) {
		gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, OnJitterBufferIn, new SharedWatch(watch), FreeWatch);
		gst_object_unref(in);
	}
	if (GstPad *out = gst_element_get_static_pad(jitterbuffer, "src")) {
		gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, OnJitterBufferOut, new SharedWatch(watch), FreeWatch);
		gst_object_unref(out);
	}
}

// Runs on the network thread; the latency recalculation moves to the worker thread, which also
// handles the pipeline's other state and latency changes.
void Peer::HandleBusMessage(GstMessage *message)
{
	switch (GST_MESSAGE_TYPE(message)) {
	case GST_MESSAGE_ERROR:
		// A broken pipeline answers no promise: fail whoever waits for one.
		FailPending();
		break;
	case GST_MESSAGE_LATENCY: {
		WeakPeer weak = weak_from_this();
		runtime_->worker_thread->Post([weak] {
			auto self = weak.lock();
			if (self && !self->destroyed_ && self->pipeline_)
				gst_bin_recalculate_latency(GST_BIN(self->pipeline_));
		});
		break;
	}
	default:
		break;
	}
}

// At most one request per 500 ms: with the last at 1000, a call at 1400 is skipped and one at 1500
// proceeds. The compare-exchange lets only one of several racing callers post.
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

// Owned by the stats promise; carries a weak reference so a reply after teardown finds no peer.
struct StatsContext {
	WeakPeer peer;
	LoopThread *network;
};

void FreeStatsContext(gpointer data)
{
	delete static_cast<StatsContext *>(data);
}

} // namespace

// Runs on the network thread. The promise may reply on another thread, so the reply is posted back
// here before FinishStats reads it.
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

// The report is built on the network thread; telemetry is only updated on the signaling thread
// under telemetry_mutex_.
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

namespace relmux {

// Peer must live in a shared_ptr before Start, which calls shared_from_this. If Start fails,
// Destroy tears down whatever was built, the handle is freed and *out is left untouched.
int32_t CreatePeer(relmux_runtime_t *runtime, const relmux_peer_config_t &config, relmux_peer_t **out)
{
	auto *handle = new (std::nothrow) relmux_peer();
	if (!handle)
		return RELMUX_ERR_CREATE;
	handle->impl = std::make_shared<Peer>(runtime, config);
	const int32_t result = handle->impl->Start();
	if (result != RELMUX_OK) {
		handle->impl->Destroy();
		delete handle;
		return result;
	}
	*out = handle;
	return RELMUX_OK;
}

} // namespace relmux
