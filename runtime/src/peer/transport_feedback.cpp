// A sender whose congestion window is full holds its next packets until transport-wide
// feedback acknowledges the ones in flight. GStreamer's session makes that feedback only at a
// frame's last packet, and sends it only as often as an RTCP bandwidth estimated from the start
// rate allows (one report in some 330 ms at first): a first key frame larger than the window
// stalls for about that long. Feedback on a steady interval, with report bandwidth enough to
// send each one at once, keeps it flowing, as a browser's receiver does.

#include "peer/transport_feedback.hpp"

namespace relmux {

namespace {

// A browser's receiver reports about this often at these rates. Every 25 ms made the first
// frame no sooner and cost the report thread twice the CPU.
constexpr guint64 kFeedbackIntervalNs = 50 * GST_MSECOND;
// A report with feedback is some 150 bytes: at this rate one may go every 30 ms or so, so each
// feedback leaves when it is made. Under 1.5 % of a 2.5 Mbps stream.
constexpr gint kReportBandwidthBps = 40000;

} // namespace

void FeedBackPromptly(GstElement *rtpbin, guint session_id)
{
	if (!rtpbin)
		return;
	GObject *session = nullptr;
	g_signal_emit_by_name(rtpbin, "get-internal-session", session_id, &session);
	if (!session)
		return;
	GObjectClass *type = G_OBJECT_GET_CLASS(session);
	GParamSpec *interval = g_object_class_find_property(type, "twcc-feedback-interval");
	if (interval && interval->value_type == G_TYPE_UINT64)
		g_object_set(session, "twcc-feedback-interval", kFeedbackIntervalNs, nullptr);
	// Both shares given: a session that only receives then spends the receivers' share alone.
	if (g_object_class_find_property(type, "rtcp-rr-bandwidth") &&
	    g_object_class_find_property(type, "rtcp-rs-bandwidth"))
		g_object_set(session, "rtcp-rs-bandwidth", kReportBandwidthBps, "rtcp-rr-bandwidth",
			     kReportBandwidthBps, nullptr);
	g_object_unref(session);
}

} // namespace relmux
