// Offer and answer: each step is a webrtcbin promise completed on "norvane_sig" while the
// caller waits.

#include "peer/peer_internal.hpp"

#include "peer/dtls_certificate.hpp"
#include "peer/sdp_offer.hpp"
#include "peer/transport_feedback.hpp"
#include "runtime.hpp"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace relmux {

using namespace peer_detail;

namespace {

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

void OnPromiseReply(GstPromise *promise, gpointer data)
{
	auto *ctx = static_cast<PromiseContext *>(data);
	gst_promise_ref(promise);
	ctx->signaling->Post([promise, completion = ctx->completion, wants_answer = ctx->wants_answer] {
		bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
		const GstStructure *reply = ok ? gst_promise_get_reply(promise) : nullptr;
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
			ok = !text.empty();
		}
		gst_promise_unref(promise);
		completion->Finish(ok, std::move(text));
	});
}

// "audio" or "video": the kind of the stream a webrtcbin output carries ("" before it has caps),
// and the kind of the media line it belongs to.
std::string StreamKind(GstPad *pad)
{
	std::string kind;
	if (GstCaps *caps = gst_pad_get_current_caps(pad)) {
		if (gst_caps_get_size(caps) > 0) {
			if (const char *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media"))
				kind = media;
		}
		gst_caps_unref(caps);
	}
	return kind;
}

std::string TransceiverKind(GstPad *pad)
{
	GstWebRTCRTPTransceiver *transceiver = nullptr;
	g_object_get(pad, "transceiver", &transceiver, nullptr);
	if (!transceiver)
		return {};
	GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
	g_object_get(transceiver, "kind", &kind, nullptr);
	gst_object_unref(transceiver);
	return kind == GST_WEBRTC_KIND_AUDIO ? "audio" : kind == GST_WEBRTC_KIND_VIDEO ? "video" : "";
}

// When it answers, webrtcbin asks the downstream of each line's output which caps of the line's
// kind it takes. An output can carry a stream of the other kind: webrtcbin hands a stream whose
// SSRC the offer did not list the first media line's output. Its downstream takes nothing of the
// line's kind, and webrtcbin would turn the line away. Asked about the other kind, such an output
// tells "no preference", and the line is answered from its codec preferences.
GstPadProbeReturn AnswerOtherKindWithoutPreference(GstPad *pad, GstPadProbeInfo *info, gpointer)
{
	GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
	if (!query || GST_QUERY_TYPE(query) != GST_QUERY_CAPS)
		return GST_PAD_PROBE_OK;
	GstCaps *filter = nullptr;
	gst_query_parse_caps(query, &filter);
	const char *asked = filter && gst_caps_get_size(filter) > 0
				? gst_structure_get_string(gst_caps_get_structure(filter, 0), "media")
				: nullptr;
	const std::string carried = StreamKind(pad);
	if (!asked || carried.empty() || carried == asked)
		return GST_PAD_PROBE_OK;
	GstCaps *any = gst_caps_new_any();
	gst_query_set_caps_result(query, any);
	gst_caps_unref(any);
	return GST_PAD_PROBE_HANDLED;
}

const char kKindProbeKey[] = "norvane-other-kind-probe";

void GuardOutputsCarryingAnotherKind(GstElement *webrtc)
{
	GstIterator *it = gst_element_iterate_src_pads(webrtc);
	GValue item = G_VALUE_INIT;
	while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
		GstPad *pad = GST_PAD(g_value_get_object(&item));
		const std::string carried = StreamKind(pad);
		const std::string line = TransceiverKind(pad);
		if (!carried.empty() && !line.empty() && carried != line &&
		    !g_object_get_data(G_OBJECT(pad), kKindProbeKey)) {
			gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, AnswerOtherKindWithoutPreference,
					  nullptr, nullptr);
			g_object_set_data(G_OBJECT(pad), kKindProbeKey, GINT_TO_POINTER(1));
		}
		g_value_reset(&item);
	}
	g_value_unset(&item);
	gst_iterator_free(it);
}

} // namespace

std::shared_ptr<Completion> Peer::Emit(const char *signal, GstWebRTCSessionDescription *desc, bool wants_answer)
{
	auto completion = std::make_shared<Completion>();
	if (!TrackPending(completion))
		return completion;
	auto *ctx = new PromiseContext{runtime_->signaling_thread.get(), completion, wants_answer};
	runtime_->signaling_thread->Invoke([&] {
		GstPromise *promise = gst_promise_new_with_change_func(OnPromiseReply, ctx, FreePromiseContext);
		if (desc)
			g_signal_emit_by_name(webrtc_, signal, desc, promise);
		else
			g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
		gst_promise_unref(promise);
	});
	return completion;
}

bool Peer::TrackPending(const std::shared_ptr<Completion> &completion)
{
	std::lock_guard<std::mutex> lock(pending_mutex_);
	if (pipeline_failed_) {
		completion->Finish(false);
		return false;
	}
	pending_.push_back(completion);
	return true;
}

bool Peer::WaitFor(const std::shared_ptr<Completion> &completion)
{
	const bool ok = completion->Wait();
	std::lock_guard<std::mutex> lock(pending_mutex_);
	std::erase(pending_, completion);
	return ok;
}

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
	// Such an offer is answered with its video turned away: its sound and control channel still
	// reach us, and a later offer may bring H.264.
	if (plan.has_video && !plan.has_acceptable_video)
		runtime_->Log(kLogInfo, "Offer has no H.264 video that can be received (packetization-mode 1, "
					"profile up to Main); its video is declined");

	GstSDPMessage *sdp = ParseSdpMessage(StripExcludedCandidates(offer, config_.network_mode));
	if (!sdp) {
		runtime_->Log(kLogError, "Failed to parse SessionDescription.");
		return RELMUX_ERR_SDP;
	}
	GstWebRTCSessionDescription *remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
	auto step = Emit("set-remote-description", remote, false);
	gst_webrtc_session_description_free(remote);
	if (!WaitFor(step))
		return RELMUX_ERR_SDP;
	const bool ice_restart = TakeRemoteIceCredentials(offer);
	if (ice_restart)
		RestartIce();
	// The sessions exist now (one per media line, or the first for a bundle); no report has
	// gone yet.
	for (size_t i = 0; i < plan.media.size(); ++i)
		FeedBackPromptly(rtpbin_, static_cast<guint>(i));

	runtime_->signaling_thread->Invoke([&] { PrepareTransceivers(plan); });

	step = Emit("create-answer", nullptr, true);
	if (!WaitFor(step))
		return RELMUX_ERR_SDP;
	std::string answer = WithDtlsFingerprint(RestoreProfileLevelIds(step->Answer(), plan));
	// webrtcbin builds each line's credentials from the last answer it made, set or refused, and
	// copies the offer's into a line it turned away: every line carries the credentials in force.
	IceCredentials in_force;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		in_force = local_ice_;
	}
	answer = WithIceCredentials(answer, AnswerIceCredentials(answer, offer, in_force));
	// The phone is told a declined video line is inactive; webrtcbin keeps it receiving, where
	// H.264 of a later offer on the same line can start.
	const std::string local_answer = WithDeclinedVideo(answer, plan, true);
	answer = WithDeclinedVideo(answer, plan);
	// webrtcbin answers a line it cannot take with port 0 and still reports success. Sent, that
	// answer would stop media we want from the phone, perhaps media flowing now (and one that leaves
	// only the data line in the bundle aborts webrtcbin when set); not set, the session in force
	// goes on.
	if (const auto rejected = PlannedMediaTheAnswerRejects(answer, plan); !rejected.empty()) {
		std::string message = rejected.size() > 1 ? "Could not take m-lines " : "Could not take m-line ";
		for (size_t i = 0; i < rejected.size(); ++i)
			message += (i ? ", " : "") + std::to_string(rejected[i]) + " (mid " +
				   plan.media[rejected[i]].mid + ")";
		runtime_->Log(kLogError, (message + " of the offer; no answer is made").c_str());
		return RELMUX_ERR_SDP;
	}
	sdp = ParseSdpMessage(local_answer);
	if (!sdp)
		return RELMUX_ERR_SDP;
	// The negotiated media change with an answer we make, never with a refused offer. They are in
	// place before the answer is set: its local candidates are named by these mids.
	NegotiatedMedia previous;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		previous = {mids_, remote_set_, video_ssrcs_, rtx_ssrcs_, cvo_extension_id_.load()};
		remote_set_ = true;
		mids_.clear();
		for (const OfferMedia &m : plan.media) {
			mids_.push_back(m.mid);
			if (m.kind == "video") {
				video_ssrcs_.insert(m.ssrcs.begin(), m.ssrcs.end());
				rtx_ssrcs_.insert(m.rtx_ssrcs.begin(), m.rtx_ssrcs.end());
				if (!m.payloads.empty())
					cvo_extension_id_ = m.cvo_extension_id;
			}
		}
	}
	GstWebRTCSessionDescription *local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
	step = Emit("set-local-description", local, false);
	gst_webrtc_session_description_free(local);
	if (!WaitFor(step)) {
		std::lock_guard<std::mutex> lock(media_mutex_);
		mids_ = std::move(previous.mids);
		remote_set_ = previous.remote_set;
		video_ssrcs_ = std::move(previous.video_ssrcs);
		rtx_ssrcs_ = std::move(previous.rtx_ssrcs);
		cvo_extension_id_ = previous.cvo_extension_id;
		return RELMUX_ERR_SDP;
	}
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		local_ice_ = FirstIceCredentials(answer);
	}
	if (ice_restart)
		AnnounceLocalCandidates();

	// Jitter buffers of a renegotiated stream may already exist.
	std::vector<uint32_t> ssrcs;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		ssrcs.assign(video_ssrcs_.begin(), video_ssrcs_.end());
	}
	for (uint32_t ssrc : ssrcs)
		MarkVideoSsrc(ssrc, false);

	char *copy = static_cast<char *>(std::malloc(answer.size() + 1));
	if (!copy)
		return RELMUX_ERR_SEND;
	std::memcpy(copy, answer.c_str(), answer.size() + 1);
	*out_answer_sdp = copy;
	return RELMUX_OK;
}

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
	GuardOutputsCarryingAnotherKind(webrtc_);
}

} // namespace relmux
