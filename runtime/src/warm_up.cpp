#include "warm_up.hpp"

#include "peer/dtls_certificate.hpp"
#include "peer/sdp_offer.hpp"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <mutex>

namespace relmux {

namespace {

// An offer as a phone makes one: bundled H.264 with retransmission, Opus and a data channel,
// with congestion feedback. Its addresses are never used: no description is set locally.
const char kOffer[] =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:warm\r\n"
    "a=ice-pwd:warmupwarmupwarmupwarmup\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=ssrc-group:FID 1 2\r\n"
    "a=ssrc:1 cname:warm\r\n"
    "a=ssrc:2 cname:warm\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:warm\r\n"
    "a=ice-pwd:warmupwarmupwarmupwarmup\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=ssrc:3 cname:warm\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:warm\r\n"
    "a=ice-pwd:warmupwarmupwarmupwarmup\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n";

void MakeAndDrop(const char *factory)
{
	if (GstElement *e = gst_element_factory_make(factory, nullptr))
		gst_object_unref(gst_object_ref_sink(e));
}

// Runs one promise-based webrtcbin action and waits for its reply.
void Await(GstElement *webrtc, const char *action, GstWebRTCSessionDescription *description)
{
	GstPromise *promise = gst_promise_new();
	if (description)
		g_signal_emit_by_name(webrtc, action, description, promise);
	else
		g_signal_emit_by_name(webrtc, action, nullptr, promise);
	gst_promise_wait(promise);
	gst_promise_unref(promise);
}

// Negotiates an answer as a peer does, short of setting it: that would start gathering.
void WalkOneAnswer()
{
	GstSDPMessage *sdp = nullptr;
	if (gst_sdp_message_new_from_text(kOffer, &sdp) != GST_SDP_OK)
		return;
	GstElement *pipeline = gst_pipeline_new(nullptr);
	GstElement *webrtc = gst_element_factory_make("webrtcbin", nullptr);
	if (!webrtc) {
		gst_sdp_message_free(sdp);
		gst_object_unref(pipeline);
		return;
	}
	gst_bin_add(GST_BIN(pipeline), webrtc);
	g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
	g_signal_connect(webrtc, "element-added", G_CALLBACK(UseDtlsCertificate), nullptr);
	if (gst_element_set_state(pipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
		GstWebRTCSessionDescription *offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
		sdp = nullptr;
		Await(webrtc, "set-remote-description", offer);
		gst_webrtc_session_description_free(offer);
		for (const OfferMedia &media : PlanAnswer(kOffer).media) {
			if (media.payloads.empty())
				continue;
			GstCaps *caps = gst_caps_from_string(CodecPreferenceCaps(media).c_str());
			GstWebRTCRTPTransceiver *added = nullptr;
			g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
					      caps, &added);
			if (added)
				gst_object_unref(added);
			if (caps)
				gst_caps_unref(caps);
		}
		Await(webrtc, "create-answer", nullptr);
	}
	if (sdp)
		gst_sdp_message_free(sdp);
	gst_element_set_state(pipeline, GST_STATE_NULL);
	gst_object_unref(pipeline);
}

void WarmUpOnce(const HybridH264DecoderFactory &decoders)
{
	DtlsCertificatePem();
	// Every DTLS decoder makes GStreamer's own RSA certificate when it is created, once per
	// process and for hundreds of milliseconds, whatever certificate it is given afterwards.
	MakeAndDrop("dtlssrtpdec");
	for (const char *factory : {"rtph264depay", "h264parse", "capsfilter", "appsink", "rtpopusdepay", "opusdec",
				    "audioconvert", "audioresample", "fakesink"})
		MakeAndDrop(factory);
	WalkOneAnswer();

	if (auto decoder = decoders.Create(HybridH264DecoderFactory::MakeH264Format("42e01f"))) {
		VideoDecoder::Settings settings;
		settings.max_render_width = 1280;
		settings.max_render_height = 720;
		decoder->Configure(settings);
		decoder->Release();
	}
}

} // namespace

void WarmUp(const HybridH264DecoderFactory &decoders)
{
	// What it loads stays loaded: a later runtime of the process has nothing left to warm.
	static std::once_flag once;
	std::call_once(once, [&decoders] { WarmUpOnce(decoders); });
}

} // namespace relmux
