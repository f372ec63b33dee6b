#include "peer/dtls_close.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace relmux {

namespace {

// A DTLS record's first byte is its content type; alerts (close_notify among them) are 21.
constexpr guint8 kAlertRecord = 21;

struct CloseWait {
	std::mutex mutex; // guards done and sent
	std::condition_variable cv;
	int done = 0; // pushes of an alert that have returned
	int sent = 0; // of those, the ones the ICE sink took
};

using SharedWait = std::shared_ptr<CloseWait>;

void FreeWait(gpointer data)
{
	delete static_cast<SharedWait *>(data);
}

// Once the push of the alert has returned: it has gone through the funnel into the ICE sink,
// which sends within the push, or was refused there.
GstPadProbeReturn OnIdleAfterAlert(GstPad *pad, GstPadProbeInfo *, gpointer data)
{
	const bool ok = gst_pad_get_last_flow_return(pad) == GST_FLOW_OK;
	CloseWait &wait = **static_cast<SharedWait *>(data);
	{
		std::lock_guard<std::mutex> lock(wait.mutex);
		wait.done++;
		wait.sent += ok;
	}
	wait.cv.notify_all();
	return GST_PAD_PROBE_REMOVE;
}

// Watches the pad that receives the encoder's output. Its probes run inside the encoder's push,
// while the encoder's pad counts as busy, so an idle probe added there now runs when that push
// returns. (Added from a probe of the encoder's own pad, it would run at once: that pad is not
// busy yet when its probes run, and the destroy path would then stop the pipeline under the
// alert before it reaches the sink.)
GstPadProbeReturn OnEncodedRecord(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	guint8 type = 0;
	if (!buffer || gst_buffer_extract(buffer, 0, &type, 1) != 1 || type != kAlertRecord)
		return GST_PAD_PROBE_OK;
	if (GstPad *encoder = gst_pad_get_peer(pad)) {
		gst_pad_add_probe(encoder, GST_PAD_PROBE_TYPE_IDLE, OnIdleAfterAlert,
				  new SharedWait(*static_cast<SharedWait *>(data)), FreeWait);
		gst_object_unref(encoder);
	}
	return GST_PAD_PROBE_REMOVE;
}

bool IsEstablished(GstElement *dtlsenc)
{
	GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(dtlsenc), "connection-state");
	if (!spec || !G_IS_PARAM_SPEC_ENUM(spec))
		return false;
	gint state = 0;
	g_object_get(dtlsenc, "connection-state", &state, nullptr);
	GEnumValue *value = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, state);
	return value && g_strcmp0(value->value_nick, "connected") == 0;
}

std::vector<GstElement *> DtlsEncoders(GstElement *webrtc)
{
	std::vector<GstElement *> found;
	GstIterator *it = gst_bin_iterate_recurse(GST_BIN(webrtc));
	GValue item = G_VALUE_INIT;
	bool done = false;
	while (!done) {
		switch (gst_iterator_next(it, &item)) {
		case GST_ITERATOR_OK: {
			auto *element = GST_ELEMENT(g_value_get_object(&item));
			GstElementFactory *factory = gst_element_get_factory(element);
			if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "dtlsenc") == 0)
				found.push_back(GST_ELEMENT(gst_object_ref(element)));
			g_value_reset(&item);
			break;
		}
		case GST_ITERATOR_RESYNC:
			for (GstElement *e : found)
				gst_object_unref(e);
			found.clear();
			gst_iterator_resync(it);
			break;
		default:
			done = true;
			break;
		}
	}
	g_value_unset(&item);
	gst_iterator_free(it);
	return found;
}

} // namespace

int CloseDtlsConnections(GstElement *webrtc, std::chrono::milliseconds bound)
{
	auto wait = std::make_shared<CloseWait>();
	int closing = 0;
	for (GstElement *dtlsenc : DtlsEncoders(webrtc)) {
		GstPad *src = gst_element_get_static_pad(dtlsenc, "src");
		GstPad *sink = gst_element_get_static_pad(dtlsenc, "sink");
		GstPad *next = src ? gst_pad_get_peer(src) : nullptr;
		if (next && sink && IsEstablished(dtlsenc)) {
			gst_pad_add_probe(next, GST_PAD_PROBE_TYPE_BUFFER, OnEncodedRecord, new SharedWait(wait),
					  FreeWait);
			// The encoder answers end-of-stream with close_notify and sends nothing after it.
			gst_pad_send_event(sink, gst_event_new_eos());
			closing++;
		}
		if (next)
			gst_object_unref(next);
		if (src)
			gst_object_unref(src);
		if (sink)
			gst_object_unref(sink);
		gst_object_unref(dtlsenc);
	}
	std::unique_lock<std::mutex> lock(wait->mutex);
	wait->cv.wait_for(lock, bound, [&] { return wait->done >= closing; });
	return wait->sent;
}

} // namespace relmux
