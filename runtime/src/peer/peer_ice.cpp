// Candidates both ways, filtered by the network mode, and the ICE connection state.

#include "peer/peer_internal.hpp"

#include "peer/candidate_filter.hpp"
#include "peer/nice_calls.hpp"
#include "runtime.hpp"

#include <cstring>
#include <utility>
#include <vector>

namespace relmux {

using namespace peer_detail;

namespace {

// The value of the first "a=<key>:" line of an SDP text; "" when there is none.
std::string FirstSdpValue(const std::string &sdp, const std::string &key)
{
	const std::string needle = "a=" + key + ":";
	for (size_t pos = sdp.find(needle); pos != std::string::npos; pos = sdp.find(needle, pos + 1)) {
		if (pos != 0 && sdp[pos - 1] != '\n')
			continue;
		const size_t start = pos + needle.size();
		return sdp.substr(start, sdp.find_first_of("\r\n", start) - start);
	}
	return {};
}

// The value of "a=<key>:" in the media section of that index, or else at session level.
std::string MediaSdpValue(const std::string &sdp, guint mline, const std::string &key)
{
	size_t start = 0;
	for (guint i = 0; i <= mline && start != std::string::npos; ++i)
		start = sdp.find("\nm=", start + (i ? 1 : 0));
	if (start != std::string::npos) {
		const size_t end = sdp.find("\nm=", start + 1);
		const std::string value = FirstSdpValue(sdp.substr(start + 1, end == std::string::npos ? end : end - start),
							key);
		if (!value.empty())
			return value;
	}
	return FirstSdpValue(sdp.substr(0, sdp.find("\nm=")), key);
}

// webrtcbin's libnice agent; a new reference or NULL.
NiceAgent *IceAgentOf(GstElement *webrtc)
{
	GstObject *ice = nullptr;
	g_object_get(webrtc, "ice-agent", &ice, nullptr);
	if (!ice)
		return nullptr;
	NiceAgent *agent = nullptr;
	g_object_get(ice, "agent", &agent, nullptr);
	gst_object_unref(ice);
	return agent;
}

// Calls fn with the ICE transport of each transceiver and the transceiver's media line.
template<typename Fn> void ForEachIceTransport(GstElement *webrtc, Fn fn)
{
	GArray *transceivers = nullptr;
	g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
	for (guint i = 0; transceivers && i < transceivers->len; ++i) {
		auto *transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver *, i);
		guint mline = 0;
		GstWebRTCRTPReceiver *receiver = nullptr;
		g_object_get(transceiver, "mlineindex", &mline, "receiver", &receiver, nullptr);
		GstWebRTCDTLSTransport *dtls = nullptr;
		if (receiver) {
			g_object_get(receiver, "transport", &dtls, nullptr);
			gst_object_unref(receiver);
		}
		GstWebRTCICETransport *ice = nullptr;
		if (dtls) {
			g_object_get(dtls, "transport", &ice, nullptr);
			gst_object_unref(dtls);
		}
		if (ice) {
			fn(ice, mline);
			gst_object_unref(ice);
		}
	}
	if (transceivers)
		g_array_unref(transceivers);
}

// The libnice stream of each transport the transceivers use, with the media line webrtcbin
// reports that transport's candidates on.
std::vector<std::pair<guint, guint>> IceStreamsOf(GstElement *webrtc)
{
	std::vector<std::pair<guint, guint>> streams;
	ForEachIceTransport(webrtc, [&](GstWebRTCICETransport *ice, guint mline) {
		guint stream = 0;
		if (ice->src && g_object_class_find_property(G_OBJECT_GET_CLASS(ice->src), "stream"))
			g_object_get(ice->src, "stream", &stream, nullptr);
		bool known = stream == 0;
		for (const auto &s : streams)
			known = known || s.first == stream;
		if (!known)
			streams.emplace_back(stream, mline);
	});
	return streams;
}

// A session that hears nothing for this long is disconnected, as libwebrtc's receiving timeout
// has it: media, RTCP, DTLS and SCTP all count, and a live phone sends RTCP every second.
constexpr int64_t kReceiveTimeoutUs = 2500 * 1000;
constexpr guint kReceiveCheckMs = 500;
const char kReceiveProbeKey[] = "norvane-receive-probe";

GstPadProbeReturn OnReceived(GstPad *, GstPadProbeInfo *, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->MarkReceived();
	return GST_PAD_PROBE_OK;
}

gboolean CheckReceivingTick(gpointer data)
{
	auto peer = LockRelay(data);
	return peer && peer->CheckReceivingFromTimer() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

} // namespace

bool Peer::TakeRemoteIceCredentials(const std::string &offer)
{
	const std::string ufrag = FirstSdpValue(offer, "ice-ufrag");
	const std::string pwd = FirstSdpValue(offer, "ice-pwd");
	std::lock_guard<std::mutex> lock(ice_mutex_);
	const bool changed = !remote_ice_ufrag_.empty() && (ufrag != remote_ice_ufrag_ || pwd != remote_ice_pwd_);
	remote_ice_ufrag_ = ufrag;
	remote_ice_pwd_ = pwd;
	remote_ice_offer_ = offer;
	return changed;
}

// webrtcbin gathers nothing new on a restart and keeps the agent's checks and the phone's old
// candidates. The agent's restart drops those but keeps the selected pair, over which media and
// DTLS go on until a pair of the new session is chosen.
//
// The answer keeps our credentials. libnice gathers once per session, so our candidates keep
// their ports; a libwebrtc phone's new ports reach them with our credentials as they were before
// its offer reaches us, and a libwebrtc connection never takes new credentials for an address it
// already holds: with new credentials in the answer its restarted session would be left on
// connections that no longer pass our checks.
//
// A session gone silent has had its checks restarted already (CheckReceivingFromTimer), and the
// phone's first checks from its new address, nominating, usually come before its offer: the pairs
// they made are kept, and only the phone's new credentials are taken. Restarting again would
// drop those nominations, and the phone repeats one only when it next checks that pair (a second
// or more later), its media meanwhile arriving while our feedback still went to the dead address.
// A silence restart still queued when the offer comes has not released the pair: the offer
// restarts the agent itself, and the queued one then does nothing. Run late, it would drop the new
// session's checks, and with the credentials of its own time it would bring back a password the
// phone no longer takes.
void Peer::RestartIce()
{
	bool keep_checks = false;
	uint64_t offer_restart = 0;
	runtime_->signaling_thread->Invoke([&] {
		{
			std::lock_guard<std::mutex> lock(ice_mutex_);
			offer_restart = ++offer_restarts_;
			keep_checks = released_ && silence_restart_ran_;
			silence_restart_ran_ = false;
			if (keep_checks)
				RestartIceChecks(remote_ice_offer_, false);
		}
		released_ = false;
		restarted_ = true;
		// A silent session is checking again from here on.
		if (silent_ && !destroyed_)
			ReportState(1);
	});
	if (keep_checks)
		return;
	auto done = std::make_shared<Completion>();
	if (TrackPending(done))
		RestartIceAgent(offer_restart, false, done);
	WaitFor(done);
}

namespace {

struct AgentRestart {
	WeakPeer peer;
	uint64_t offer_restart;
	bool after_silence;
	std::shared_ptr<Completion> done;
};

} // namespace

// webrtcbin reads the selected pair's candidates for its statistics on its own thread, through
// pointers into the agent that it follows after the agent's lock is let go, and a restart frees
// remote candidates (among them one selected before the pair in force). Run as the reply to a
// statistics request of its own, the restart takes that thread between two of webrtcbin's tasks:
// no read is under way.
void Peer::RestartIceAgent(uint64_t offer_restart, bool after_silence, std::shared_ptr<Completion> done)
{
	GstPromise *promise = gst_promise_new_with_change_func(
	    [](GstPromise *p, gpointer data) {
		    auto *restart = static_cast<AgentRestart *>(data);
		    const GstStructure *reply =
			gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
		    // An error in place of statistics: webrtcbin is closed, and its agent with it.
		    auto self = restart->peer.lock();
		    if (self && !self->destroyed_ && reply && !gst_structure_has_field(reply, "error")) {
			    std::lock_guard<std::mutex> lock(self->ice_mutex_);
			    if (restart->offer_restart == self->offer_restarts_) {
				    self->RestartIceChecks(self->remote_ice_offer_, true);
				    if (restart->after_silence)
					    self->silence_restart_ran_ = true;
			    }
		    }
		    if (restart->done)
			    restart->done->Finish(true);
	    },
	    new AgentRestart{weak_from_this(), offer_restart, after_silence, std::move(done)},
	    [](gpointer data) {
		    // A closing webrtcbin drops its queued tasks unanswered.
		    auto *restart = static_cast<AgentRestart *>(data);
		    if (restart->done)
			    restart->done->Finish(false);
		    delete restart;
	    });
	g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
	gst_promise_unref(promise);
}

void Peer::RestartIceChecks(const std::string &offer, bool restart_agent)
{
	NiceAgent *agent = IceAgentOf(webrtc_);
	if (!agent)
		return;
	const NiceCalls *nice = LoadedNiceCalls();
	if (!nice) {
		g_object_unref(agent);
		runtime_->Log(kLogError, "ICE restart failed: libnice's agent calls are not available");
		return;
	}
	const auto streams = IceStreamsOf(webrtc_);
	std::vector<std::pair<std::string, std::string>> local;
	for (const auto &[stream, mline] : streams) {
		gchar *ufrag = nullptr, *pwd = nullptr;
		nice->get_local_credentials(agent, stream, &ufrag, &pwd);
		local.emplace_back(ufrag ? ufrag : "", pwd ? pwd : "");
		g_free(ufrag);
		g_free(pwd);
	}
	if (restart_agent)
		nice->restart(agent);
	// The restart also draws new local credentials and forgets the remote ones webrtcbin
	// has just set.
	for (size_t i = 0; i < streams.size(); ++i) {
		const auto &[stream, mline] = streams[i];
		if (restart_agent && !local[i].first.empty() && !local[i].second.empty())
			nice->set_local_credentials(agent, stream, local[i].first.c_str(), local[i].second.c_str());
		const std::string ufrag = MediaSdpValue(offer, mline, "ice-ufrag");
		const std::string pwd = MediaSdpValue(offer, mline, "ice-pwd");
		if (!ufrag.empty() && !pwd.empty())
			nice->set_remote_credentials(agent, stream, ufrag.c_str(), pwd.c_str());
	}
	g_object_unref(agent);
}

// The restarted session takes only the candidates that come after the phone's offer: ours go out
// again. Candidate filtering by the network mode applies as to every local candidate.
void Peer::AnnounceLocalCandidates()
{
	std::vector<std::pair<guint, std::string>> texts;
	runtime_->signaling_thread->Invoke([&] {
		NiceAgent *agent = IceAgentOf(webrtc_);
		if (!agent)
			return;
		const NiceCalls *nice = LoadedNiceCalls();
		if (!nice) {
			g_object_unref(agent);
			return;
		}
		for (const auto &[stream, mline] : IceStreamsOf(webrtc_)) {
			GSList *candidates = nice->get_local_candidates(agent, stream, NICE_COMPONENT_TYPE_RTP);
			for (GSList *l = candidates; l; l = l->next) {
				auto *candidate = static_cast<NiceCandidate *>(l->data);
				// Peer-reflexive addresses are learnt from checks, never announced.
				if (candidate->type == NICE_CANDIDATE_TYPE_PEER_REFLEXIVE)
					continue;
				gchar *sdp = nice->generate_local_candidate_sdp(agent, candidate);
				if (sdp) {
					std::string text = sdp;
					if (text.rfind("a=", 0) == 0)
						text.erase(0, 2);
					texts.emplace_back(mline, std::move(text));
				}
				g_free(sdp);
			}
			g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice->candidate_free));
		}
		g_object_unref(agent);
	});
	for (const auto &[mline, text] : texts)
		HandleIceCandidate(mline, text.c_str());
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
	if (mline < 0)
		return RELMUX_ERR_CANDIDATE;
	runtime_->signaling_thread->Invoke(
	    [&] { g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), text.c_str()); });
	return RELMUX_OK;
}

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

// Every datagram the session's transports receive marks the time: a probe on each libnice
// source, set once the transports exist.
void Peer::WatchReceiving()
{
	if (!receive_watch_started_) {
		receive_watch_started_ = true;
		last_receive_us_ = MonotonicUs();
		GSource *timer = g_timeout_source_new(kReceiveCheckMs);
		g_source_set_callback(timer, CheckReceivingTick, NewRelay(shared_from_this()), FreeRelayNotify);
		g_source_attach(timer, runtime_->signaling_thread->Context());
		g_source_unref(timer);
	}
	ForEachIceTransport(webrtc_, [this](GstWebRTCICETransport *ice, guint) {
		GstPad *pad = ice->src ? gst_element_get_static_pad(ice->src, "src") : nullptr;
		if (pad && !g_object_get_data(G_OBJECT(pad), kReceiveProbeKey)) {
			gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
					  OnReceived, NewRelay(shared_from_this()), FreeRelayNotify);
			g_object_set_data(G_OBJECT(pad), kReceiveProbeKey, GINT_TO_POINTER(1));
		}
		if (pad)
			gst_object_unref(pad);
	});
}

void Peer::MarkReceived()
{
	last_receive_us_ = MonotonicUs();
}

bool Peer::CheckReceivingFromTimer()
{
	if (destroyed_)
		return false;
	const bool connected = transport_state_ == 2 || transport_state_ == 3;
	const bool quiet = MonotonicUs() - last_receive_us_.load() > kReceiveTimeoutUs;
	if (connected && quiet != silent_) {
		silent_ = quiet;
		ReportState(quiet ? 5 : transport_state_);
		// The path is dead, but libnice keeps its pair selected, and makes no pair of lower
		// priority while one is. A phone that moved checks and nominates a pair from its new
		// address before its offer can reach us (its checks use our credentials as they stand):
		// we answer, it moves its media there, but that nomination is dropped, and our RTCP
		// (its congestion feedback) goes on to the dead address until the phone nominates
		// again, a second or more later. Its sender, unanswered, holds its video back. A
		// restart of the checks keeps the pair (media goes on over it if the path comes back)
		// without its priority: the phone's pair is made and keeps its nomination, and it is
		// selected as soon as the offer brings the phone's new credentials.
		if (quiet) {
			bool negotiated = false;
			uint64_t offer_restart = 0;
			{
				std::lock_guard<std::mutex> lock(ice_mutex_);
				negotiated = !remote_ice_offer_.empty();
				offer_restart = offer_restarts_;
				silence_restart_ran_ = false;
			}
			if (negotiated) {
				released_ = true;
				restarted_ = true;
				RestartIceAgent(offer_restart, true, nullptr);
			}
		}
	}
	return true;
}

void Peer::OnStateOnSignaling(int state)
{
	if (destroyed_)
		return;
	int32_t ice_state = state >= 0 && state <= 5 ? state : 6;
	// webrtcbin tells a restarted agent's gathering as "new"; the session is checking again.
	if (ice_state == 0 && restarted_)
		ice_state = 1;
	if (ice_state != 0)
		WatchReceiving();
	const auto connected = [](int32_t s) { return s == 2 || s == 3; };
	// Checks restarted by the silence itself: still disconnected until a pair connects.
	if (released_ && silent_ && (ice_state == 0 || ice_state == 1)) {
		transport_state_ = ice_state;
		return;
	}
	released_ = false;
	// A pair that has just succeeded has heard its check's response, which the transports do
	// not pass on.
	if (connected(ice_state) && !connected(transport_state_))
		last_receive_us_ = MonotonicUs();
	transport_state_ = ice_state;
	silent_ = false;
	ReportState(ice_state);
}

void Peer::ReportState(int32_t ice_state)
{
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

} // namespace relmux
