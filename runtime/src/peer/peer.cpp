// Construction, start and teardown of a peer: the pipeline, its webrtcbin and the signals it
// connects. The other Peer files each hold one job: negotiation, ICE, the data channel, media
// branches, latency and statistics.

#include "peer/peer_internal.hpp"
#include "peer/peer_video_branch.hpp"

#include "peer/candidate_filter.hpp"
#include "peer/dtls_certificate.hpp"
#include "peer/dtls_close.hpp"
#include "peer/stun_probe.hpp"
#include "runtime.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <new>

namespace relmux {

using namespace peer_detail;

namespace {

// Sending close_notify takes well under a millisecond; a stuck transport must not hold destroy.
constexpr std::chrono::milliseconds kDtlsCloseBound{200};
// How long creation waits for one of several STUN servers to answer.
constexpr std::chrono::milliseconds kStunProbeBound{500};

void OnIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleIceCandidate(mline, candidate);
}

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

void OnPadAdded(GstElement *, GstPad *pad, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandlePadAdded(pad);
}

void OnNewJitterBuffer(GstElement *, GstElement *jitterbuffer, guint session, guint ssrc, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleNewJitterBuffer(jitterbuffer, session, ssrc);
}

// webrtcbin keeps every received packet for the latency and then some, so that forward error
// correction could rebuild lost ones; the answer never takes RED or ULPFEC, so nothing reads them.
// The store is emptied as rtpbin makes it, before any packet passes: emptied later it would race
// the session's receive thread, which reads the store's size without a lock.
void OnNewStorage(GstElement *, GstElement *storage, guint, gpointer)
{
	g_object_set(storage, "size-time", guint64(0), nullptr);
}

gboolean OnBusMessage(GstBus *, GstMessage *message, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleBusMessage(message);
	return G_SOURCE_CONTINUE;
}

// Sets the STUN server of libnice's agent (read when candidates are gathered, at the answer):
// the first of the list that answers a binding request soonest, or the first of the list when
// none does in time (libnice then asks it as it would anyway). Costs the quickest server's round
// trip when it answers, the bound when none does.
void UseAnsweringStunServer(GObject *agent, const std::vector<std::string> &urls)
{
	std::vector<StunServer> servers;
	for (const std::string &url : urls)
		if (auto server = ParseStunUrl(url))
			servers.push_back(*server);
	if (servers.empty())
		return;
	const size_t chosen = FirstAnsweringStunServer(servers, kStunProbeBound).value_or(0);
	g_object_set(agent, "stun-server", servers[chosen].host.c_str(), "stun-server-port",
		     static_cast<guint>(servers[chosen].port), nullptr);
}

// libnice gathers on loopback only when told to; a host with nothing but loopback (a private
// network namespace) would otherwise have no candidate at all.
bool HasNonLoopbackAddress()
{
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return true;
	bool found = false;
	for (ifaddrs *a = list; a && !found; a = a->ifa_next) {
		if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) ||
		    !(a->ifa_flags & IFF_RUNNING))
			continue;
		found = a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6;
	}
	freeifaddrs(list);
	return found;
}

} // namespace

Peer::Peer(relmux_runtime_t *runtime, const relmux_peer_config_t &config) : runtime_(runtime), config_(config)
{
	ice_urls_ = ConvertIceServers(config.ice_servers, config.ice_server_count, config.network_mode);
	config_.ice_servers = nullptr;
	config_.ice_server_count = 0;
	manual_rotation_ = NormalizeRotation(config.manual_rotation);
	jitter_preset_ = config.jitter_preset;
}

Peer::~Peer()
{
	if (rtpbin_)
		gst_object_unref(rtpbin_);
	if (pipeline_)
		gst_object_unref(pipeline_);
}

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
	gst_bin_add(GST_BIN(pipeline_), webrtc_);
	// Needs no peer: it only hands each new transport the process's certificate.
	g_signal_connect(webrtc_, "element-added", G_CALLBACK(UseDtlsCertificate), nullptr);
	g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
		     GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
	ApplyLatency();
	// libnice takes one STUN server: with several, the one to ask is chosen below.
	if (ice_urls_.stun.size() == 1)
		g_object_set(webrtc_, "stun-server", ice_urls_.stun[0].c_str(), nullptr);
	for (const std::string &turn : ice_urls_.turn) {
		gboolean added = FALSE;
		g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
	}

	GstObject *ice = nullptr;
	g_object_get(webrtc_, "ice-agent", &ice, nullptr);
	if (ice) {
		if (PortRangeApplies(config_.udp_port_min, config_.udp_port_max)) {
			g_object_set(ice, "min-rtp-port", static_cast<guint>(config_.udp_port_min), "max-rtp-port",
				     static_cast<guint>(config_.udp_port_max), nullptr);
		}
		GObject *agent = nullptr;
		g_object_get(ice, "agent", &agent, nullptr);
		if (agent) {
			// The plug-in maps its own ports; libnice's UPnP would announce to the LAN.
			g_object_set(agent, "upnp", FALSE, nullptr);
			if (ice_urls_.stun.size() > 1)
				UseAnsweringStunServer(agent, ice_urls_.stun);
			g_object_unref(agent);
		}
		if (!HasNonLoopbackAddress()) {
			gboolean added = FALSE;
			g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
		}
		gst_object_unref(ice);
	}

	media_ = std::make_unique<PeerMedia>(
	    runtime_, config_, manual_rotation_, jitter_preset_, [this](int32_t w, int32_t h) { SetVideoSize(w, h); },
	    [weak = std::weak_ptr<Peer>(self)] {
		    if (auto peer = weak.lock())
			    peer->RequestKeyframe();
	    });
	SetVideoSink(media_->VideoSink());
	SetAudioDataSink(media_->AudioSink());

	webrtc_handlers_.push_back(Connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidate), self));
	webrtc_handlers_.push_back(
	    Connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(OnIceConnectionState), self));
	webrtc_handlers_.push_back(Connect(webrtc_, "on-data-channel", G_CALLBACK(OnDataChannel), self));
	webrtc_handlers_.push_back(Connect(webrtc_, "pad-added", G_CALLBACK(OnPadAdded), self));
	rtpbin_ = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
	if (rtpbin_) {
		// After webrtcbin's own handler, which switches NACK off for video under BUNDLE.
		rtpbin_handler_ = Connect(rtpbin_, "new-jitterbuffer", G_CALLBACK(OnNewJitterBuffer), self, true);
		// After webrtcbin's own handler, which sizes the store by the latency.
		g_signal_connect_after(rtpbin_, "new-storage", G_CALLBACK(OnNewStorage), nullptr);
		RoundTripMeter::Watch(round_trip_, rtpbin_);
	}

	GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
	bus_watch_ = gst_bus_create_watch(bus);
	g_source_set_callback(bus_watch_, G_SOURCE_FUNC(OnBusMessage), NewRelay(self), FreeRelayNotify);
	g_source_attach(bus_watch_, runtime_->network_thread->Context());
	gst_object_unref(bus);

	GstStateChangeReturn started = GST_STATE_CHANGE_FAILURE;
	runtime_->worker_thread->Invoke([&] { started = gst_element_set_state(pipeline_, GST_STATE_PLAYING); });
	if (started == GST_STATE_CHANGE_FAILURE) {
		runtime_->Log(kLogError, "Failed to create the peer connection: the pipeline did not start");
		return RELMUX_ERR_CREATE;
	}
	return RELMUX_OK;
}

void Peer::Destroy()
{
	destroyed_ = true;
	if (media_)
		media_->MarkDestroyed();
	relmux_runtime_t *rt = runtime_;
	rt->signaling_thread->Invoke([&] {
		if (device_track_) {
			if (rt->audio_device)
				rt->audio_device->RemoveTrack(device_track_.get());
			device_track_.reset();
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
		std::lock_guard<std::mutex> lock(video_sink_mutex_);
		video_sink_.reset();
	}
	// The phone learns now that the session is over, not when its consent checks run out.
	if (webrtc_)
		CloseDtlsConnections(webrtc_, kDtlsCloseBound);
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
	rt->worker_thread->Invoke([] {});
	FailPending();
	// The stopped pipeline's streaming threads are gone: drop every reference into it, so that
	// releasing the pipeline frees all it made.
	std::vector<std::shared_ptr<VideoBranch>> branches;
	std::shared_ptr<VideoBranch> selected;
	{
		std::lock_guard<std::mutex> lock(video_select_mutex_);
		branches.swap(video_branches_);
		selected.swap(selected_video_);
	}
	branches.clear();
	selected.reset();
	std::map<uint32_t, std::shared_ptr<JitterBufferWatch>> watches;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		watches.swap(jitterbuffers_);
		audio_track_.reset();
		retired_audio_tracks_.clear();
	}
	watches.clear();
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

void Peer::SetManualRotation(int32_t degrees)
{
	manual_rotation_ = NormalizeRotation(degrees);
	if (media_)
		media_->SetManualRotation(manual_rotation_);
}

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

int32_t CreatePeer(relmux_runtime_t *runtime, const relmux_peer_config_t &config, relmux_peer_t **out)
{
	auto *handle = new (std::nothrow) relmux_peer();
	if (!handle)
		return RELMUX_ERR_CREATE;
	runtime->sctp_stack.Take();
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
