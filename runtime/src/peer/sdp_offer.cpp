/*
 * Reads an SDP offer, plans a receive-only answer from it, and rewrites the answer text that
 * webrtcbin produces. PlanAnswer parses the offer once into an OfferPlan, which records for each
 * m-line its acceptable H.264 and Opus payloads, extension ids, SSRCs and whether the offer
 * refused the line. CodecPreferenceCaps turns one planned line into caps. The answer-side helpers
 * take the plan again, matching m-lines by position, to check or edit the answer. The text editors
 * work line by line on SdpLines output and write CRLF line ends. The ICE helpers choose one
 * credential pair and stamp it on every ufrag and pwd line of an answer.
 */
#include "peer/sdp_offer.hpp"

#include "peer/candidate_filter.hpp"
#include "decode/hybrid_h264_decoder_factory.hpp"

#include <gst/sdp/sdp.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace relmux {

namespace {

bool StartsWith(const std::string &s, const char *prefix)
{
	// rfind with start position 0 can only match at the start, so this is a prefix test that never
	// scans the rest of the string.
	return s.rfind(prefix, 0) == 0;
}

bool CaselessEquals(const std::string &a, const char *b)
{
	// Codec names are compared without regard to case, so "h264" and "H264" both match.
	return strcasecmp(a.c_str(), b) == 0;
}

// "a=rtpmap:102 H264/90000" style value -> payload, name, clock rate.
bool ParseRtpmap(const char *value, int *pt, std::string *name, int *clock)
{
	std::istringstream in(value);
	std::string enc;
	// The payload type is read as an int and the encoding as one token, so "102 H264/90000" gives
	// pt 102 and enc "H264/90000".
	if (!(in >> *pt >> enc))
		return false;
	// atoi reads what follows the first slash, so "opus/48000/2" gives clock 48000 because atoi
	// stops at the second slash; a name with no slash gets clock 0.
	const size_t slash = enc.find('/');
	*name = enc.substr(0, slash);
	*clock = slash == std::string::npos ? 0 : std::atoi(enc.c_str() + slash + 1);
	return true;
}

std::map<std::string, std::string> ParseFmtpParams(const std::string &params)
{
	std::map<std::string, std::string> out;
	std::istringstream in(params);
	// Leading spaces are dropped, items without '=' are skipped, and a repeated key keeps its last
	// value; "a=1; packetization-mode=1" yields keys "a" and "packetization-mode".
	for (std::string item; std::getline(in, item, ';');) {
		while (!item.empty() && item.front() == ' ')
			item.erase(0, 1);
		const size_t eq = item.find('=');
		if (eq == std::string::npos)
			continue;
		out[item.substr(0, eq)] = item.substr(eq + 1);
	}
	return out;
}

bool HasAttribute(const GstSDPMedia *m, const char *key)
{
	// Only the key is compared, exactly, so this tests flag attributes such as bundle-only.
	for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
		const GstSDPAttribute *attr = gst_sdp_media_get_attribute(m, a);
		if (attr->key && std::strcmp(attr->key, key) == 0)
			return true;
	}
	return false;
}

// The mids of every a=group:BUNDLE line of the session.
std::set<std::string> BundledMids(const GstSDPMessage *msg)
{
	std::set<std::string> mids;
	for (guint a = 0; a < gst_sdp_message_attributes_len(msg); ++a) {
		const GstSDPAttribute *attr = gst_sdp_message_get_attribute(msg, a);
		// Only session-level attributes are read, because groups live there.
		if (!attr->key || !attr->value || std::strcmp(attr->key, "group") != 0)
			continue;
		std::istringstream in(attr->value);
		std::string semantics;
		// Groups with other semantics are skipped, and the mids of several BUNDLE groups merge
		// into one set.
		if (!(in >> semantics) || semantics != "BUNDLE")
			continue;
		for (std::string mid; in >> mid;)
			mids.insert(mid);
	}
	return mids;
}

} // namespace

std::vector<std::string> SdpLines(const std::string &sdp)
{
	std::vector<std::string> lines;
	std::istringstream in(sdp);
	// getline splits on '\n' and the trailing '\r' is removed, so CRLF and LF texts split alike; a
	// final line end adds no empty entry, but a blank line before it does.
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		lines.push_back(line);
	}
	return lines;
}

GstSDPMessage *ParseSdpMessage(const std::string &text)
{
	// GStreamer refuses only an empty text, and then still hands back the message it made.
	if (text.empty())
		return nullptr;
	GstSDPMessage *msg = nullptr;
	if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK) {
		if (msg)
			gst_sdp_message_free(msg);
		return nullptr;
	}
	return msg;
}

bool ValidateOfferText(const std::string &text, std::string *error)
{
	if (!StartsWith(text, "v=")) {
		*error = "Expect line: v=";
		return false;
	}
	GstSDPMessage *msg = nullptr;
	gst_sdp_message_new(&msg);
	// The message is freed below on every path, whichever check fails.
	const bool parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.data()),
							 static_cast<guint>(text.size()), msg) == GST_SDP_OK;
	bool ok = false;
	// Only the first failing check writes *error; on success *error is left untouched.
	if (!parsed)
		*error = "Failed to parse SessionDescription.";
	else if (!gst_sdp_message_get_origin(msg) || !gst_sdp_message_get_origin(msg)->sess_id)
		*error = "Expect line: o=";
	else if (gst_sdp_message_medias_len(msg) == 0)
		*error = "Failed to parse SessionDescription: no media description.";
	else
		ok = true;
	gst_sdp_message_free(msg);
	return ok;
}

std::string StripExcludedCandidates(const std::string &sdp, int32_t network_mode)
{
	std::string out;
	out.reserve(sdp.size());
	for (const std::string &line : SdpLines(sdp)) {
		// substr(2) hands the filter the attribute without "a=", for example "candidate:1 1 udp
		// ...".
		if (StartsWith(line, "a=candidate:") && !PassesNetworkFilter(network_mode, line.substr(2)))
			continue;
		out += line;
		out += "\r\n";
	}
	return out;
}

OfferPlan PlanAnswer(const std::string &offer_sdp)
{
	OfferPlan plan;
	GstSDPMessage *msg = ParseSdpMessage(offer_sdp);
	// An unparsable offer yields an empty plan: no media, and both flags false.
	if (!msg)
		return plan;
	HybridH264DecoderFactory codecs;
	const std::set<std::string> bundled = BundledMids(msg);
	for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
		const GstSDPMedia *m = gst_sdp_message_get_media(msg, i);
		OfferMedia media;
		// index is the m-line's position in the offer, which later code uses to find the same line
		// in the answer.
		media.index = i;
		media.kind = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
		if (const char *mid = gst_sdp_media_get_attribute_val(m, "mid"))
			media.mid = mid;
		// A max-bundle sender gives port 0 to every bundled m-line after the first: with
		// bundle-only and a mid in the group that asks to be taken inside the bundle.
		media.rejected = gst_sdp_media_get_port(m) == 0 &&
				 !(HasAttribute(m, "bundle-only") && !media.mid.empty() && bundled.count(media.mid));

		// These maps are rebuilt for each m-line, so payload numbers of one line never affect
		// another.
		std::map<int, std::string> names;
		std::map<int, std::string> fmtps;
		std::map<int, int> clocks;
		std::set<int> transport_cc_types; // -1 stands for "*"
		for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
			const GstSDPAttribute *attr = gst_sdp_media_get_attribute(m, a);
			if (!attr->key || !attr->value)
				continue;
			if (std::strcmp(attr->key, "rtpmap") == 0) {
				int pt = -1, clock = 0;
				std::string name;
				if (ParseRtpmap(attr->value, &pt, &name, &clock)) {
					names[pt] = name;
					clocks[pt] = clock;
				}
			} else if (std::strcmp(attr->key, "fmtp") == 0) {
				// An fmtp value is "<pt> <params>", and atoi reads the pt up to the space.
				const char *space = std::strchr(attr->value, ' ');
				if (space)
					fmtps[std::atoi(attr->value)] = space + 1;
			} else if (std::strcmp(attr->key, "extmap") == 0) {
				// An extmap value starts with the id, so atoi of "3 urn:3gpp:video-orientation"
				// gives 3; if the URI appears twice, the last id wins.
				if (std::strstr(attr->value, "urn:3gpp:video-orientation"))
					media.cvo_extension_id = std::atoi(attr->value);
				else if (std::strstr(attr->value, kTransportWideCcUri))
					media.twcc_extension_id = std::atoi(attr->value);
			} else if (std::strcmp(attr->key, "rtcp-fb") == 0) {
				const char *space = std::strchr(attr->value, ' ');
				// Only an exact "transport-cc" after the first space counts; a "*" payload is
				// stored as -1.
				if (space && std::strcmp(space + 1, "transport-cc") == 0)
					transport_cc_types.insert(attr->value[0] == '*' ? -1 : std::atoi(attr->value));
			} else if (std::strcmp(attr->key, "ssrc-group") == 0 &&
				   std::strncmp(attr->value, "FID ", 4) == 0) {
				// "FID 1111 2222" maps media SSRC 1111 to retransmission SSRC 2222; extra SSRCs in
				// the group are ignored.
				std::istringstream in(attr->value + 4);
				uint32_t media_ssrc = 0, rtx_ssrc = 0;
				if (in >> media_ssrc >> rtx_ssrc)
					media.rtx_ssrcs[media_ssrc] = rtx_ssrc;
			} else if (std::strcmp(attr->key, "ssrc") == 0) {
				// Each SSRC repeats once per a=ssrc attribute, so this check keeps each one once,
				// in first-seen order.
				const uint32_t ssrc = static_cast<uint32_t>(std::strtoul(attr->value, nullptr, 10));
				bool known = false;
				for (uint32_t s : media.ssrcs)
					known = known || s == ssrc;
				if (!known)
					media.ssrcs.push_back(ssrc);
			}
		}

		const bool video = media.kind == "video";
		const bool audio = media.kind == "audio";
		// has_video is set even when no payload turns out acceptable, so has_video without
		// has_acceptable_video means video was offered but none can be received.
		if (video && !media.rejected)
			plan.has_video = true;
		// Rejected lines skip this loop and keep empty payloads; formats are walked in m-line
		// order, so payloads keep the offer's preference.
		for (guint f = 0; f < gst_sdp_media_formats_len(m) && !media.rejected; ++f) {
			const int pt = std::atoi(gst_sdp_media_get_format(m, f));
			auto name = names.find(pt);
			// A format with no rtpmap line is skipped.
			if (name == names.end())
				continue;
			if (video && CaselessEquals(name->second, "H264") && clocks[pt] == 90000) {
				// A payload with no fmtp line gets empty params and fails the packetization-mode
				// check.
				auto params = ParseFmtpParams(fmtps[pt]);
				if (params["packetization-mode"] != "1")
					continue;
				H264Profile profile;
				if (!ParseH264Profile(params["profile-level-id"], &profile))
					continue;
				SdpVideoFormat format{"H264", params};
				if (!codecs.QueryCodecSupport(format, false).is_supported)
					continue;
				media.payloads.push_back(pt);
				media.h264_plids[pt] =
				    params.count("profile-level-id") ? params["profile-level-id"] : "";
			} else if (audio && CaselessEquals(name->second, "opus") && clocks[pt] == 48000) {
				media.payloads.push_back(pt);
			}
		}
		// A wildcard rtcp-fb entry (-1) grants transport-cc to every accepted payload of the line.
		for (int pt : media.payloads) {
			if (transport_cc_types.count(pt) || transport_cc_types.count(-1))
				media.transport_cc_payloads.insert(pt);
		}
		if (video && !media.payloads.empty())
			plan.has_acceptable_video = true;
		plan.media.push_back(std::move(media));
	}
	gst_sdp_message_free(msg);
	return plan;
}

std::string CodecPreferenceCaps(const OfferMedia &media)
{
	std::string caps;
	// One caps structure per payload, joined by "; "; two video payloads give two structures, and
	// no payloads give an empty string. Any kind other than video gets an Opus structure.
	for (int pt : media.payloads) {
		if (!caps.empty())
			caps += "; ";
		if (media.kind == "video") {
			caps += "application/x-rtp, media=(string)video, encoding-name=(string)H264, payload=(int)" +
				std::to_string(pt) + ", clock-rate=(int)90000";
			// Asking for the orientation extension keeps it in the answer: the phone then
			// sends frames unturned with their rotation beside them.
			if (media.cvo_extension_id > 0)
				caps += ", extmap-" + std::to_string(media.cvo_extension_id) +
					"=(string)urn:3gpp:video-orientation";
		} else {
			caps += "application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, payload=(int)" +
				std::to_string(pt) + ", clock-rate=(int)48000";
		}
		// Congestion feedback only as offered: the sequence-number extension and the feedback
		// together. The answer then keeps the extension and the RTP session, which takes its id
		// from the answer, reports every packet's arrival to the sender.
		if (media.twcc_extension_id > 0 && media.transport_cc_payloads.count(pt))
			caps += ", extmap-" + std::to_string(media.twcc_extension_id) + "=(string)\"" +
				kTransportWideCcUri + "\", rtcp-fb-transport-cc=(boolean)true";
	}
	return caps;
}

std::vector<unsigned> PlannedMediaTheAnswerRejects(const std::string &answer_sdp, const OfferPlan &plan)
{
	std::vector<unsigned> rejected;
	GstSDPMessage *msg = ParseSdpMessage(answer_sdp);
	if (!msg)
		return rejected;
	for (const OfferMedia &m : plan.media) {
		// Only lines the plan would receive are checked; refused or empty lines may be turned away
		// freely.
		const bool planned = (m.kind == "video" || m.kind == "audio") && !m.rejected && !m.payloads.empty();
		if (!planned)
			continue;
		// An answer without the line at all takes it no more than one with port 0.
		const GstSDPMedia *answered =
		    m.index < gst_sdp_message_medias_len(msg) ? gst_sdp_message_get_media(msg, m.index) : nullptr;
		if (!answered || gst_sdp_media_get_port(answered) == 0)
			rejected.push_back(m.index);
	}
	gst_sdp_message_free(msg);
	return rejected;
}

bool DeclinesVideo(const OfferMedia &media)
{
	return media.kind == "video" && !media.rejected && media.payloads.empty();
}

std::string WithDeclinedVideo(const std::string &answer_sdp, const OfferPlan &plan, bool keep_tag_direction)
{
	std::set<unsigned> declined;
	for (const OfferMedia &m : plan.media)
		if (DeclinesVideo(m))
			declined.insert(m.index);
	// With nothing declined, the text is returned as given, without line-end rewriting.
	if (declined.empty())
		return answer_sdp;
	// The line whose transport the bundle runs on cannot leave it: a max-bundle offerer has no
	// transport for the next line, and webrtcbin would start one of its own. That line stays in
	// place with no media in either direction.
	std::string tag;
	// tag ends up as the first mid of the last BUNDLE line of the answer.
	for (const std::string &line : SdpLines(answer_sdp)) {
		if (StartsWith(line, "a=group:BUNDLE ")) {
			std::istringstream in(line.substr(15));
			in >> tag;
		}
	}
	std::set<std::string> turned_away;
	// The tagged line is left out, so it keeps its port and its place in the bundle and only its
	// direction can change.
	for (const OfferMedia &m : plan.media)
		if (declined.count(m.index) && m.mid != tag)
			turned_away.insert(m.mid);

	std::string out;
	out.reserve(answer_sdp.size());
	int index = -1;
	bool in_declined = false;
	// index starts at -1 so the first m= line becomes 0, matching OfferMedia::index. Empty lines
	// are dropped.
	for (const std::string &line : SdpLines(answer_sdp)) {
		if (line.empty())
			continue;
		std::string edited = line;
		// The group is rebuilt without turned-away mids: "a=group:BUNDLE 0 1 2" with mid 1 turned
		// away gives "a=group:BUNDLE 0 2".
		if (StartsWith(line, "a=group:BUNDLE")) {
			edited = "a=group:BUNDLE";
			std::istringstream in(line.substr(14));
			for (std::string mid; in >> mid;)
				if (!turned_away.count(mid))
					edited += " " + mid;
		} else if (StartsWith(line, "m=")) {
			in_declined = declined.count(static_cast<unsigned>(++index)) > 0;
			const OfferMedia *media = nullptr;
			for (const OfferMedia &m : plan.media)
				if (m.index == static_cast<unsigned>(index))
					media = &m;
			// "m=video <port> <proto> ...": the port becomes 0.
			const size_t first = line.find(' ');
			const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
			// The text between the first two spaces is replaced, so "m=video 9 UDP/TLS/RTP/SAVPF
			// 96" becomes "m=video 0 UDP/TLS/RTP/SAVPF 96".
			if (in_declined && media && turned_away.count(media->mid) && second != std::string::npos)
				edited = line.substr(0, first + 1) + "0" + line.substr(second);
		} else if (in_declined && !keep_tag_direction &&
			   (line == "a=recvonly" || line == "a=sendrecv" || line == "a=sendonly")) {
			edited = "a=inactive";
		}
		out += edited;
		out += "\r\n";
	}
	return out;
}

namespace {

std::vector<IceCredentials> IceCredentialsByLine(const std::string &sdp)
{
	std::vector<IceCredentials> lines;
	// There is one entry per m-line, in order. Session-level ufrag and pwd lines before the first
	// m= are ignored, and a line without them stays empty.
	for (const std::string &line : SdpLines(sdp)) {
		if (StartsWith(line, "m="))
			lines.emplace_back();
		else if (!lines.empty() && StartsWith(line, "a=ice-ufrag:"))
			lines.back().ufrag = line.substr(12);
		else if (!lines.empty() && StartsWith(line, "a=ice-pwd:"))
			lines.back().pwd = line.substr(10);
	}
	return lines;
}

std::string RandomIceChars(size_t n)
{
	static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	for (size_t i = 0; i < n; ++i)
		out += kChars[g_random_int_range(0, 64)];
	return out;
}

} // namespace

IceCredentials FirstIceCredentials(const std::string &sdp)
{
	const auto lines = IceCredentialsByLine(sdp);
	// The first m-line's pair is returned, or an empty pair when there are no m-lines.
	return lines.empty() ? IceCredentials{} : lines.front();
}

IceCredentials AnswerIceCredentials(const std::string &answer_sdp, const std::string &offer_sdp,
				    const IceCredentials &in_force)
{
	// Once credentials are in force they win, whatever the answer text carries.
	if (!in_force.empty())
		return in_force;
	std::set<std::string> offered;
	// Offer and answer lines are compared by ufrag alone.
	for (const IceCredentials &c : IceCredentialsByLine(offer_sdp))
		offered.insert(c.ufrag);
	for (const IceCredentials &c : IceCredentialsByLine(answer_sdp))
		if (!c.empty() && !offered.count(c.ufrag))
			return c;
	// No new pair was found, so a fresh 32-character ufrag and password are made.
	return {RandomIceChars(32), RandomIceChars(32)};
}

std::string WithIceCredentials(const std::string &answer_sdp, const IceCredentials &credentials)
{
	std::string out;
	out.reserve(answer_sdp.size());
	for (const std::string &line : SdpLines(answer_sdp)) {
		// Empty lines are dropped. Only existing credential lines are rewritten; none are added.
		if (line.empty())
			continue;
		if (StartsWith(line, "a=ice-ufrag:"))
			out += "a=ice-ufrag:" + credentials.ufrag;
		else if (StartsWith(line, "a=ice-pwd:"))
			out += "a=ice-pwd:" + credentials.pwd;
		else
			out += line;
		out += "\r\n";
	}
	return out;
}

std::string RestoreProfileLevelIds(const std::string &answer_sdp, const OfferPlan &plan)
{
	std::map<int, std::string> plids;
	// Payload types from all media merge into one map, so when the same pt appears in two lines,
	// the later line's value wins.
	for (const OfferMedia &m : plan.media) {
		for (const auto &[pt, plid] : m.h264_plids) {
			if (!plid.empty())
				plids[pt] = plid;
		}
	}
	std::string out;
	out.reserve(answer_sdp.size() + 64);
	bool in_video = false;
	for (const std::string &line : SdpLines(answer_sdp)) {
		if (StartsWith(line, "m="))
			in_video = StartsWith(line, "m=video");
		std::string edited = line;
		if (in_video && StartsWith(line, "a=fmtp:")) {
			// "a=fmtp:102 packetization-mode=1;..." gives pt 102; fmtp lines outside video
			// sections are left alone.
			const int pt = std::atoi(line.c_str() + 7);
			const size_t space = line.find(' ');
			auto plid = plids.find(pt);
			if (plid != plids.end() && space != std::string::npos) {
				std::string params;
				std::istringstream in(line.substr(space + 1));
				// profile, level, profile-level-id and empty items are dropped and the offer's
				// profile-level-id goes last, so "packetization-mode=1;profile-level-id=X" becomes
				// "packetization-mode=1;profile-level-id=<offer's>".
				for (std::string item; std::getline(in, item, ';');) {
					while (!item.empty() && item.front() == ' ')
						item.erase(0, 1);
					const std::string key = item.substr(0, item.find('='));
					if (key == "profile" || key == "level" || key == "profile-level-id" ||
					    item.empty())
						continue;
					params += item + ";";
				}
				params += "profile-level-id=" + plid->second;
				edited = line.substr(0, space + 1) + params;
			}
		}
		// Empty lines before the first written line are skipped, while later empty lines are kept
		// and trimmed below.
		if (!line.empty() || !out.empty()) {
			out += edited;
			out += "\r\n";
		}
	}
	// A trailing empty line from the split is not part of the description.
	while (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0)
		out.erase(out.size() - 2);
	return out;
}

} // namespace relmux
