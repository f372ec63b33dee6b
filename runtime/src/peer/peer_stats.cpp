// The telemetry's statistics report, built from the pieces of GStreamer 1.22 that carry right
// figures. webrtcbin's get-stats gets the per-SSRC packet, byte and loss counts right, but marks
// every inbound stream under BUNDLE with the last pad's kind, swaps the types of the local and
// remote candidate objects, and has no round-trip time for a receive-only peer and no frame or
// jitter-buffer delay figures. So: kinds come from the SSRCs our video branch saw, candidates
// are typed by the id the selected pair names them with, frame size and rate come from the
// video branch, the jitter-buffer delay from arrival to delivery of our frames, losses net of
// what retransmission recovered, and the round-trip time from the RTCP extended reports the
// sender answers (the path the candidate pair carries).
#include "peer/peer.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace relmux {

namespace {

struct Candidate {
	std::string type;
	std::string address;
};

bool GetUint64(const GstStructure *s, const char *field, double *out)
{
	const GValue *v = gst_structure_get_value(s, field);
	if (!v)
		return false;
	if (G_VALUE_HOLDS_UINT64(v))
		*out = static_cast<double>(g_value_get_uint64(v));
	else if (G_VALUE_HOLDS_INT64(v))
		*out = static_cast<double>(g_value_get_int64(v));
	else if (G_VALUE_HOLDS_UINT(v))
		*out = static_cast<double>(g_value_get_uint(v));
	else if (G_VALUE_HOLDS_INT(v))
		*out = static_cast<double>(g_value_get_int(v));
	else
		return false;
	return true;
}

std::string GetString(const GstStructure *s, const char *field)
{
	const char *v = gst_structure_get_string(s, field);
	return v ? v : "";
}

} // namespace

StatsReport Peer::BuildStatsReport(const GstStructure *reply)
{
	if (std::getenv("NORVANE_DUMP_STATS")) {
		gchar *text = gst_structure_to_string(reply);
		std::fprintf(stderr, "STATS %s\n", text);
		g_free(text);
	}
	std::set<uint32_t> video_ssrcs;
	std::map<uint32_t, std::shared_ptr<JitterBufferWatch>> watches;
	std::map<uint32_t, uint32_t> rtx_ssrcs;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		// Only SSRCs seen on the video branch: the offer's list may also hold retransmission SSRCs.
		if (video_ssrc_ != 0)
			video_ssrcs.insert(video_ssrc_.load());
		watches = jitterbuffers_;
		rtx_ssrcs = rtx_ssrcs_;
	}
	// Packets received per SSRC, for what retransmission brought in.
	std::map<uint32_t, double> received_by_ssrc;
	for (int i = 0; i < gst_structure_n_fields(reply); ++i) {
		const GValue *value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
		if (!value || !GST_VALUE_HOLDS_STRUCTURE(value))
			continue;
		const GstStructure *s = gst_value_get_structure(value);
		GstWebRTCStatsType type = GST_WEBRTC_STATS_CODEC;
		guint ssrc = 0;
		double received = 0;
		if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) &&
		    type == GST_WEBRTC_STATS_INBOUND_RTP && gst_structure_get_uint(s, "ssrc", &ssrc) &&
		    GetUint64(s, "packets-received", &received))
			received_by_ssrc[ssrc] = received;
	}

	StatsReport report;
	std::map<std::string, Candidate> candidates;
	std::vector<std::pair<std::string, std::string>> pair_ends;
	for (int i = 0; i < gst_structure_n_fields(reply); ++i) {
		const GValue *value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
		if (!value || !GST_VALUE_HOLDS_STRUCTURE(value))
			continue;
		const GstStructure *s = gst_value_get_structure(value);
		GstWebRTCStatsType type = GST_WEBRTC_STATS_CODEC;
		if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
			continue;
		StatsObject o;
		o.id = GetString(s, "id");
		switch (type) {
		case GST_WEBRTC_STATS_TRANSPORT:
			o.type = "transport";
			if (const char *pair = gst_structure_get_string(s, "selected-candidate-pair-id"))
				o.strings["selectedCandidatePairId"] = pair;
			report.push_back(std::move(o));
			break;
		case GST_WEBRTC_STATS_CANDIDATE_PAIR:
			o.type = "candidate-pair";
			if (const auto rtt = round_trip_->Current())
				o.numbers["currentRoundTripTime"] = *rtt;
			o.strings["localCandidateId"] = GetString(s, "local-candidate-id");
			o.strings["remoteCandidateId"] = GetString(s, "remote-candidate-id");
			pair_ends.emplace_back(o.strings["localCandidateId"], o.strings["remoteCandidateId"]);
			report.push_back(std::move(o));
			break;
		case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
		case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
			candidates[o.id] = Candidate{GetString(s, "candidate-type"), GetString(s, "address")};
			break;
		case GST_WEBRTC_STATS_INBOUND_RTP: {
			guint ssrc = 0;
			if (!gst_structure_get_uint(s, "ssrc", &ssrc) || !video_ssrcs.count(ssrc))
				break;
			o.type = "inbound-rtp";
			o.strings["kind"] = "video";
			o.numbers["ssrc"] = ssrc;
			double n;
			if (GetUint64(s, "bytes-received", &n))
				o.numbers["bytesReceived"] = n;
			if (GetUint64(s, "packets-received", &n))
				o.numbers["packetsReceived"] = n;
			// Lost as the receiver counts it: expected minus received at the session, where a
			// packet recovered by retransmission counts as received. (webrtcbin's own figure is
			// the jitter buffer's give-ups, which also counts packets that merely came late; the
			// session counts recovered packets on the retransmission SSRC.)
			GstStructure *jb_stats = nullptr;
			if (auto watch = watches.find(ssrc); watch != watches.end())
				g_object_get(watch->second->element, "stats", &jb_stats, nullptr);
			GstStructure *source = nullptr;
			double lost = 0;
			if (gst_structure_get(s, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &source, nullptr) &&
			    GetUint64(source, "packets-lost", &lost)) {
				if (auto rtx = rtx_ssrcs.find(ssrc); rtx != rtx_ssrcs.end() && lost > 0) {
					auto received = received_by_ssrc.find(rtx->second);
					if (received != received_by_ssrc.end())
						lost = lost > received->second ? lost - received->second : 0;
				}
				o.numbers["packetsLost"] = lost;
			}
			if (source)
				gst_structure_free(source);
			double jitter = 0, rtx_rtt_ns = 0;
			if (gst_structure_get_double(s, "jitter", &jitter)) {
				if (!jb_stats || !GetUint64(jb_stats, "rtx-rtt", &rtx_rtt_ns))
					rtx_rtt_ns = 0;
				AdaptLatency(jitter, rtx_rtt_ns / 1e6);
			}
			if (jb_stats)
				gst_structure_free(jb_stats);
			report.push_back(std::move(o));
			break;
		}
		default:
			break;
		}
	}

	// Candidates typed by the end of the pair that names them.
	for (const auto &[local_id, remote_id] : pair_ends) {
		for (const auto &[id, type] :
		     {std::pair{local_id, "local-candidate"}, std::pair{remote_id, "remote-candidate"}}) {
			auto c = candidates.find(id);
			if (c == candidates.end())
				continue;
			StatsObject o;
			o.id = id;
			o.type = type;
			o.strings["candidateType"] = c->second.type;
			o.strings["ip"] = c->second.address;
			report.push_back(std::move(o));
		}
	}

	// Frame size and rate as the video branch sees them.
	const int64_t now = MonotonicMs();
	const uint64_t units = access_units_.load();
	for (StatsObject &o : report) {
		if (o.type != "inbound-rtp")
			continue;
		if (stream_width_ > 0 && stream_height_ > 0) {
			o.numbers["frameWidth"] = stream_width_.load();
			o.numbers["frameHeight"] = stream_height_.load();
		}
		if (std::string name; media_ && media_->DecoderName(&name))
			o.strings["decoderImplementation"] = name;
		if (last_units_ms_ > 0 && now > last_units_ms_ && units >= last_units_)
			o.numbers["framesPerSecond"] = static_cast<double>(units - last_units_) * 1000.0 /
						       static_cast<double>(now - last_units_ms_);
	}
	last_units_ = units;
	last_units_ms_ = now;

	// The delay a frame spends from arrival to delivery: the jitter buffer and the playout hold
	// together, over the frames delivered since the last report (so it follows a preset change).
	double delay_ms_total = 0;
	uint64_t delivered = 0;
	if (media_)
		media_->DelaySums(&delay_ms_total, &delivered);
	if (delivered > last_delivered_ && delay_ms_total >= last_delay_ms_total_) {
		for (StatsObject &o : report) {
			if (o.type != "inbound-rtp")
				continue;
			o.numbers["jitterBufferDelay"] = (delay_ms_total - last_delay_ms_total_) / 1000.0;
			o.numbers["jitterBufferEmittedCount"] = static_cast<double>(delivered - last_delivered_);
		}
	}
	if (delivered != last_delivered_) {
		last_delivered_ = delivered;
		last_delay_ms_total_ = delay_ms_total;
	}
	return report;
}

} // namespace relmux
