/*
 * Runs a sending WebRTC peer on GStreamer's webrtcbin for the tests. The constructor parses a
 * pipeline of test H.264 video and Opus audio into webrtcbin, puts buffer probes on the media,
 * adds the loopback address to the ICE agent, starts playing and opens data channels. The expected
 * call order is OnCandidate, then Offer, which waits for every stream's SSRC and sets the local
 * description, then SetAnswer, which also hooks RTCP feedback, and then AddCandidate. Probes run
 * on streaming threads and share state with the test thread through atomics. Candidates and
 * messages are shared under mutex_, and cv_ wakes WaitMessage. In marked mode every frame gets its
 * counter painted in, flashes appear at fixed frames, and clicks are placed in the audio at the
 * flash times.
 */
#include "webrtc_sender.hpp"

#include "frame_marks.hpp"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>

namespace {

// With transport_cc, both RTP caps get extmap-3 naming the transport-wide congestion control
// header extension, so webrtcbin offers it and numbers the packets across the transport. Payloads
// 102 and 111 are fixed here, and AddAudioStream uses 110 so it does not clash.
std::string Pipeline(bool transport_cc)
{
	const std::string ext =
	    transport_cc
		? ",extmap-3=(string)\"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\""
		: "";
	return "webrtcbin name=send bundle-policy=max-bundle "
	       "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=360,framerate=30/1 ! "
	       "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=600 ! "
	       "video/x-h264,profile=constrained-baseline ! rtph264pay name=vpay config-interval=-1 "
	       "aggregate-mode=zero-latency "
	       "! "
	       "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
	       "packetization-mode=(string)1" +
	       ext +
	       " ! send. "
	       "audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! opusenc ! rtpopuspay name=apay ! "
	       "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000" +
	       ext + " ! send.";
}

// The video is fixed to raw I420 at 1280x720 at vmark, before encoding, so MarkVideo paints into
// the pixels. The audio is fixed to S16LE stereo at 48 kHz with 480 samples per buffer (10 ms),
// which MarkAudio relies on when it counts 4 bytes per frame.
const char kMarkedPipeline[] =
    "webrtcbin name=send bundle-policy=max-bundle "
    "videotestsrc is-live=true pattern=smpte horizontal-speed=8 ! "
    "video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! identity name=vmark ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=60 bitrate=1500 ! "
    "video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 aggregate-mode=zero-latency ! "
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1 ! send. "
    "audiotestsrc is-live=true wave=silence samplesperbuffer=480 ! "
    "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! identity name=amark ! "
    "audioconvert ! audioresample ! opusenc ! rtpopuspay ! "
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! send.";

// The element and pad references are dropped, but the probe stays on the pad. No destroy notify is
// given, so the sender has to outlive the pipeline's streaming, which the destructor arranges by
// setting the pipeline to NULL first.
void Probe(GstElement *pipeline, const char *name, GstPadProbeCallback callback, gpointer self)
{
	GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), name);
	GstPad *pad = gst_element_get_static_pad(element, "src");
	gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, self, nullptr);
	gst_object_unref(pad);
	gst_object_unref(element);
}

} // namespace

WebRtcSender::WebRtcSender(std::vector<std::string> channel_labels, bool transport_cc, Media media)
{
	pipeline_ = gst_parse_launch(media == Media::kMarked ? kMarkedPipeline : Pipeline(transport_cc).c_str(), nullptr);
	webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "send");
	if (media == Media::kMarked) {
		Probe(pipeline_, "vmark", MarkVideo, this);
		Probe(pipeline_, "amark", MarkAudio, this);
	} else {
		Probe(pipeline_, "vpay", PassVideo, this);
		Probe(pipeline_, "apay", CountAudio, this);
	}
	GstObject *ice = nullptr;
	g_object_get(webrtc_, "ice-agent", &ice, nullptr);
	gboolean added = FALSE;
	g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
	gst_object_unref(ice);
	// The candidate handler is connected before the pipeline plays.
	g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnIce), this);
	gst_element_set_state(pipeline_, GST_STATE_PLAYING);
	for (const std::string &label : channel_labels) {
		GObject *channel = nullptr;
		g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
		// A label whose channel fails to be created is skipped, so channels_ can be shorter than
		// channel_labels, and its front is the first channel that was created.
		if (channel) {
			g_signal_connect(channel, "on-message-string", G_CALLBACK(OnMessage), this);
			channels_.push_back(channel);
		}
	}
}

WebRtcSender::~WebRtcSender()
{
	// Handlers are disconnected first, so no callback can reach this object during teardown.
	g_signal_handlers_disconnect_by_data(webrtc_, this);
	if (session_) {
		g_signal_handlers_disconnect_by_data(session_, this);
		g_object_unref(session_);
	}
	for (GObject *channel : channels_) {
		g_signal_handlers_disconnect_by_data(channel, this);
		g_object_unref(channel);
	}
	// Going to NULL stops the streaming threads, and with them the probes that use this object,
	// before the references are dropped.
	gst_element_set_state(pipeline_, GST_STATE_NULL);
	gst_object_unref(webrtc_);
	gst_object_unref(pipeline_);
}

void WebRtcSender::OnCandidate(CandidateFn fn)
{
	std::lock_guard<std::mutex> lock(mutex_);
	on_candidate_ = std::move(fn);
}

// The candidate is recorded and the callback copied under the lock, then the callback is called
// outside it, so it can call back into the sender (for example Candidates) without deadlocking.
void WebRtcSender::OnIce(GstElement *, guint mline, gchar *candidate, gpointer data)
{
	auto *self = static_cast<WebRtcSender *>(data);
	CandidateFn fn;
	{
		std::lock_guard<std::mutex> lock(self->mutex_);
		self->candidates_.push_back(candidate);
		fn = self->on_candidate_;
	}
	if (fn)
		fn(mline, candidate);
}

GstPadProbeReturn WebRtcSender::MarkVideo(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	auto *self = static_cast<WebRtcSender *>(data);
	// make_writable can return a copy, so the probe puts that copy back into info, or the painted
	// buffer would be lost.
	GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
	GST_PAD_PROBE_INFO_DATA(info) = buffer;
	GstMapInfo map;
	if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE))
		return GST_PAD_PROBE_OK;
	// frames_painted_ is touched only on the video streaming thread. The first PTS is published
	// through an atomic so the audio thread can read it.
	const uint32_t n = self->frames_painted_++;
	if (n == 0)
		self->first_frame_pts_ = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
	// The first flash comes after two seconds, when the session is up.
	if (n >= 2 * marks::kFramesPerFlash && n % marks::kFramesPerFlash == 0)
		marks::Flash(map.data, marks::kWidth);
	// The counter is cut to 16 bits, so after frame 65535 the painted value wraps to 0.
	marks::Paint(map.data, marks::kWidth, static_cast<uint16_t>(n));
	gst_buffer_unmap(buffer, &map);
	return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WebRtcSender::MarkAudio(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	auto *self = static_cast<WebRtcSender *>(data);
	const int64_t first = self->first_frame_pts_.load();
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	// Audio stays unmarked until the first video PTS is known, so the clicks are timed on the
	// video's clock.
	if (first < 0 || !GST_BUFFER_PTS_IS_VALID(buffer))
		return GST_PAD_PROBE_OK;
	// Frame n is captured at first + n / 30 s exactly; flashes are every 30th frame from the 60th.
	if (self->next_click_ns_ < 0)
		self->next_click_ns_ = first + 2 * static_cast<int64_t>(GST_SECOND);
	buffer = gst_buffer_make_writable(buffer);
	GST_PAD_PROBE_INFO_DATA(info) = buffer;
	GstMapInfo map;
	if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE))
		return GST_PAD_PROBE_OK;
	auto *samples = reinterpret_cast<int16_t *>(map.data);
	// Each stereo S16 frame is 2 channels times 2 bytes: a 1920-byte buffer holds 480 frames.
	const size_t frames = map.size / 4;
	const int64_t pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
	for (size_t i = 0; i < frames; ++i) {
		// Gives each sample's time: sample 240 lies 240 × 1e9 / 48000 = 5 ms after the buffer's
		// PTS.
		const int64_t t = pts + static_cast<int64_t>(gst_util_uint64_scale(i, GST_SECOND, 48000));
		// A click starts at the first sample whose time reaches next_click_ns_, and the next click
		// is due one second later. A click never starts while another is still playing.
		if (self->click_pos_ < 0 && t >= self->next_click_ns_) {
			self->click_pos_ = 0;
			self->next_click_ns_ += static_cast<int64_t>(GST_SECOND);
		}
		// click_pos_ carries across buffers, so a click can span two buffers. Both channels get
		// the same sample, and the position goes back to -1 after kClickSamples samples.
		if (self->click_pos_ >= 0) {
			samples[i * 2] = samples[i * 2 + 1] = marks::ClickSample(self->click_pos_);
			if (++self->click_pos_ == marks::kClickSamples)
				self->click_pos_ = -1;
		}
	}
	gst_buffer_unmap(buffer, &map);
	return GST_PAD_PROBE_OK;
}

void WebRtcSender::OnMessage(GObject *, gchar *text, gpointer data)
{
	auto *self = static_cast<WebRtcSender *>(data);
	std::lock_guard<std::mutex> lock(self->mutex_);
	// A null text is stored as "". notify_all wakes a waiting WaitMessage.
	self->messages_.push_back(text ? text : "");
	self->cv_.notify_all();
}

// Returns true only if every webrtcbin sink pad has current caps whose first structure has an ssrc
// field. A pad without caps makes the result false, and with no sink pads the result is true.
bool WebRtcSender::StreamsCarrySsrc()
{
	bool all = true;
	GstIterator *it = gst_element_iterate_sink_pads(webrtc_);
	GValue item = G_VALUE_INIT;
	while (all && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
		GstCaps *caps = gst_pad_get_current_caps(GST_PAD(g_value_get_object(&item)));
		all = caps && gst_caps_get_size(caps) > 0 &&
		      gst_structure_has_field(gst_caps_get_structure(caps, 0), "ssrc");
		if (caps)
			gst_caps_unref(caps);
		// Resetting the value releases the pad reference before the next item.
		g_value_reset(&item);
	}
	g_value_unset(&item);
	gst_iterator_free(it);
	return all;
}

std::string WebRtcSender::Offer()
{
	// Until a payloader has sent its caps, webrtcbin offers its stream without an a=ssrc line, and the
	// answerer cannot tell which m-line the stream's packets belong to. A phone lists every SSRC.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	// Polls every 10 ms for up to 30 s, and returns "" if some stream never shows its SSRC.
	while (!StreamsCarrySsrc()) {
		if (std::chrono::steady_clock::now() > deadline)
			return "";
		g_usleep(10000);
	}
	GstPromise *promise = gst_promise_new();
	g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
	// Each promise is waited on, so the offer exists before it is set, and the local description
	// is in place before the SDP text is returned.
	gst_promise_wait(promise);
	GstWebRTCSessionDescription *offer = nullptr;
	gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
			  nullptr);
	gst_promise_unref(promise);
	promise = gst_promise_new();
	g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
	gst_promise_wait(promise);
	gst_promise_unref(promise);
	// The SDP is copied into a std::string before the description that owns it is freed.
	gchar *text = gst_sdp_message_as_text(offer->sdp);
	std::string result = text;
	g_free(text);
	gst_webrtc_session_description_free(offer);
	return result;
}

bool WebRtcSender::AddAudioStream()
{
	return AddStream("audiotestsrc is-live=true wave=square freq=880 ! audioconvert ! audioresample ! opusenc ! "
			 "rtpopuspay ! application/x-rtp,media=audio,encoding-name=OPUS,payload=110,clock-rate=48000",
			 nullptr);
}

bool WebRtcSender::AddVideoStream(int width, int height)
{
	// The probe PassAddedVideo counts this stream's frames and can hold them back.
	return AddStream("videotestsrc is-live=true pattern=checkers-8 ! video/x-raw,width=" + std::to_string(width) +
			     ",height=" + std::to_string(height) +
			     ",framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 "
			     "bitrate=400 ! video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 "
			     "aggregate-mode=zero-latency ! application/x-rtp,media=video,encoding-name=H264,payload=102,"
			     "clock-rate=90000,packetization-mode=(string)1",
			 PassAddedVideo);
}

bool WebRtcSender::AddStream(const std::string &description, GstPadProbeCallback on_packet)
{
	// Passing TRUE ghosts the bin's unlinked pad, which is how the bin gets the "src" pad fetched
	// below. The parse returns null on a bad description.
	GstElement *bin = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
	if (!bin)
		return false;
	gst_bin_add(GST_BIN(pipeline_), bin);
	GstPad *src = gst_element_get_static_pad(bin, "src");
	// The probe is attached before linking, so no packet reaches webrtcbin unseen. It covers
	// buffer lists, which the H.264 payloader sends for fragmented frames.
	if (src && on_packet)
		gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
				  on_packet, this, nullptr);
	// Each call requests a new webrtcbin sink pad, which becomes a new m-line.
	GstPad *sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
	bool ready =
	    src && sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK && gst_element_sync_state_with_parent(bin);
	// webrtcbin leaves a stream out of the offer until its caps are known.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	// Polls every 10 ms for up to 20 s until caps reach the sink pad. The result is false on
	// timeout.
	while (ready && !gst_pad_has_current_caps(sink)) {
		if (std::chrono::steady_clock::now() > deadline)
			ready = false;
		else
			g_usleep(10000);
	}
	if (src)
		gst_object_unref(src);
	if (sink)
		gst_object_unref(sink);
	return ready;
}

bool WebRtcSender::SetAnswer(const std::string &answer)
{
	GstSDPMessage *sdp = nullptr;
	if (gst_sdp_message_new_from_text(answer.c_str(), &sdp) != GST_SDP_OK) {
		if (sdp)
			gst_sdp_message_free(sdp);
		return false;
	}
	// The description takes ownership of sdp, so only desc is freed below.
	GstWebRTCSessionDescription *desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
	GstPromise *promise = gst_promise_new();
	g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
	// Success means only that the promise was replied to.
	const bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
	gst_promise_unref(promise);
	gst_webrtc_session_description_free(desc);
	// The bundle's RTP session exists now; feedback from the receiver arrives through it.
	GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
	// With max-bundle there is a single RTP session, number 0. The session_ check makes sure only
	// the first answer connects the feedback handler.
	if (rtpbin && !session_) {
		g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session_);
		if (session_)
			g_signal_connect(session_, "on-feedback-rtcp", G_CALLBACK(OnFeedback), this);
	}
	if (rtpbin)
		gst_object_unref(rtpbin);
	return ok;
}

void WebRtcSender::OnFeedback(GObject *, guint type, guint fbtype, guint, guint, GstBuffer *, gpointer data)
{
	// Transport-layer feedback (RTPFB), format 15: transport-wide congestion control.
	if (type == GST_RTCP_TYPE_RTPFB && fbtype == GST_RTCP_RTPFB_TYPE_TWCC)
		static_cast<WebRtcSender *>(data)->transport_feedback_++;
}

GstPadProbeReturn WebRtcSender::PassVideo(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	auto *self = static_cast<WebRtcSender *>(data);
	// While the video is held, every packet is dropped before it is stamped.
	if (self->hold_video_)
		return GST_PAD_PROBE_DROP;
	const int degrees = self->rotation_;
	if (degrees < 0)
		return GST_PAD_PROBE_OK;
	GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
	GST_PAD_PROBE_INFO_DATA(info) = buffer;
	GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
	if (gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) {
		// Writes the rotation as quarter turns in the low two bits, the orientation extension's
		// rotation field: 270 gives 3, 90 gives 1, and 360 wraps to 0.
		const guint8 value = static_cast<guint8>((degrees / 90) & 0x3);
		gst_rtp_buffer_add_extension_onebyte_header(&rtp, kOrientationExtensionId, &value, 1);
		gst_rtp_buffer_unmap(&rtp);
	}
	return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WebRtcSender::PassAddedVideo(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	auto *self = static_cast<WebRtcSender *>(data);
	if (self->hold_added_video_)
		return GST_PAD_PROBE_DROP;
	auto count = [self](GstBuffer *buffer) {
		GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
		if (buffer && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
			// In H.264 RTP the marker bit is set on the last packet of a frame, so each marker
			// counts one frame.
			if (gst_rtp_buffer_get_marker(&rtp))
				self->added_video_frames_++;
			gst_rtp_buffer_unmap(&rtp);
		}
	};
	// A payloader sends a fragmented frame's packets as one list.
	if (GstBufferList *list = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) ? GST_PAD_PROBE_INFO_BUFFER_LIST(info)
										    : nullptr) {
		for (guint i = 0; i < gst_buffer_list_length(list); ++i)
			count(gst_buffer_list_get(list, i));
	} else {
		count(GST_PAD_PROBE_INFO_BUFFER(info));
	}
	return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WebRtcSender::CountAudio(GstPad *, GstPadProbeInfo *, gpointer data)
{
	// Counts each buffer leaving the Opus payloader. This probe is attached only with plain media.
	static_cast<WebRtcSender *>(data)->audio_packets_++;
	return GST_PAD_PROBE_OK;
}

void WebRtcSender::AddCandidate(unsigned mline, const std::string &candidate)
{
	g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

bool WebRtcSender::SendText(const std::string &text, int timeout_ms)
{
	if (channels_.empty())
		return false;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	// Polls the first channel's ready-state every 20 ms. Only the front channel is ever used for
	// sending.
	while (std::chrono::steady_clock::now() < deadline) {
		GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
		g_object_get(channels_.front(), "ready-state", &state, nullptr);
		if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
			g_signal_emit_by_name(channels_.front(), "send-string", text.c_str());
			return true;
		}
		g_usleep(20000);
	}
	return false;
}

std::string WebRtcSender::WaitMessage(int timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// The predicate catches messages that arrived before the wait began, and spurious wake-ups. A
	// timeout returns "", which looks the same as an empty message.
	if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !messages_.empty(); }))
		return {};
	std::string m = messages_.front();
	// Messages are taken in the order they arrived.
	messages_.erase(messages_.begin());
	return m;
}

std::vector<std::string> WebRtcSender::Candidates()
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Returns a copy made under the lock, so the caller can use it while more candidates come in.
	return candidates_;
}
