#pragma once

#include <gst/sdp/sdp.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace relmux {

// The RTP header extension that numbers packets across the whole transport for congestion control.
inline constexpr char kTransportWideCcUri[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// What the receive-only answer takes from one m-line of an offer.
struct OfferMedia {
	unsigned index = 0;
	std::string mid;
	std::string kind;                       // "video", "audio", "application", ...
	std::vector<int> payloads;              // acceptable payload types, offer order (preference)
	std::map<int, std::string> h264_plids;  // profile-level-id of each acceptable H.264 payload
	int cvo_extension_id = 0;               // urn:3gpp:video-orientation, 0 when not offered
	int twcc_extension_id = 0;              // transport-wide sequence numbers, 0 when not offered
	std::set<int> transport_cc_payloads;    // payloads whose rtcp-fb lines ask for transport-cc
	std::vector<uint32_t> ssrcs;            // a=ssrc lines of the m-line
	std::map<uint32_t, uint32_t> rtx_ssrcs; // media SSRC -> its retransmission SSRC (ssrc-group FID)
	bool rejected = false;                  // port 0, unless bundle-only inside the offer's bundle
};

struct OfferPlan {
	std::vector<OfferMedia> media;
	bool has_video = false;
	bool has_acceptable_video = false;
};

// Parses an SDP text; NULL when GStreamer refuses it (nothing is left allocated then). The
// caller owns the message.
GstSDPMessage *ParseSdpMessage(const std::string &text);

// Checks that a text is an SDP session description with media; on failure fills a description.
bool ValidateOfferText(const std::string &text, std::string *error);

// Drops a=candidate lines that the network mode excludes.
std::string StripExcludedCandidates(const std::string &sdp, int32_t network_mode);

// Reads the m-lines of a valid offer and picks the payloads the runtime can receive:
// H.264 with packetization-mode 1 and a profile no higher than Main, and Opus.
OfferPlan PlanAnswer(const std::string &offer_sdp);

// Codec preferences for one m-line, as a caps string (one structure per payload).
std::string CodecPreferenceCaps(const OfferMedia &media);

// The m-lines the plan takes (audio or video with a payload the runtime receives, not refused by
// the offer) that an answer turns away with port 0: their indexes, in offer order.
std::vector<unsigned> PlannedMediaTheAnswerRejects(const std::string &answer_sdp, const OfferPlan &plan);

// The video m-lines of the offer that the plan declines: offered (not refused by the offer) with
// no payload the runtime receives.
bool DeclinesVideo(const OfferMedia &media);

// Turns away every video line of the answer that the plan declines: port 0 and out of the bundle,
// or, for the line the bundle's transport runs on, inactive. webrtcbin answers such a line with
// the offer's own codecs when no transceiver of ours matches it. keep_tag_direction leaves the
// bundle's line as webrtcbin answered it, for webrtcbin's own copy of the answer: webrtcbin 1.22
// cannot turn an inactive line into a receiving one when a later offer brings H.264.
std::string WithDeclinedVideo(const std::string &answer_sdp, const OfferPlan &plan, bool keep_tag_direction = false);

// ICE credentials of one side of a session.
struct IceCredentials {
	std::string ufrag;
	std::string pwd;
	bool empty() const { return ufrag.empty() || pwd.empty(); }
};

// The credentials an answer must carry on every m-line: those in force once an answer was set.
// Before that, the first pair in the answer that is not the offer's (webrtcbin copies the offer's
// credentials into a line it turns away, and reuses the lines of the last answer it made, set or
// not), or a fresh pair when there is none.
IceCredentials AnswerIceCredentials(const std::string &answer_sdp, const std::string &offer_sdp,
				    const IceCredentials &in_force);

// The answer with every a=ice-ufrag and a=ice-pwd line carrying the given credentials.
std::string WithIceCredentials(const std::string &answer_sdp, const IceCredentials &credentials);

// The credentials of the first m-line of a description (empty when it has none).
IceCredentials FirstIceCredentials(const std::string &sdp);

// Puts the offer's profile-level-id back on every answered H.264 payload of the answer.
std::string RestoreProfileLevelIds(const std::string &answer_sdp, const OfferPlan &plan);

// Splits an SDP text into lines without their line ends.
std::vector<std::string> SdpLines(const std::string &sdp);

} // namespace relmux
