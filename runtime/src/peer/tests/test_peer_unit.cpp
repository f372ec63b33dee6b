// The peer's pure pieces: rotation, presets, servers, candidate filter, control protocol, offer
// planning and answer editing, the telemetry computed from a statistics report, the choice
// among video tracks that stream on threads of their own, and the DTLS close.
#include "peer/candidate_filter.hpp"
#include "peer/ctrl_protocol.hpp"
#include "peer/peer_settings.hpp"
#include "peer/peer_telemetry.hpp"
#include "peer/rtcp_round_trip.hpp"
#include "peer/stun_probe.hpp"
#include "peer/dtls_certificate.hpp"
#include "peer/dtls_close.hpp"
#include "peer/peer.hpp"
#include "peer/peer_video_branch.hpp"
#include "peer/sdp_offer.hpp"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace relmux;

TEST(PeerUnit, NormalizeRotation)
{
	const std::pair<int, int> cases[] = {{0, 0},   {44, 0},    {45, 90},  {135, 180}, {315, 0},
					     {-45, 0}, {-90, 270}, {405, 90}, {90, 90},   {-1, 0}};
	for (auto [in, out] : cases)
		EXPECT_EQ(NormalizeRotation(in), out) << in;
}

TEST(PeerUnit, JitterPresets)
{
	EXPECT_EQ(JitterPresetDelayMs(0), 15);
	EXPECT_EQ(JitterPresetDelayMs(1), 35);
	EXPECT_EQ(JitterPresetDelayMs(2), 60);
	EXPECT_FALSE(JitterPresetDelayMs(3).has_value());
	EXPECT_FALSE(JitterPresetDelayMs(-1).has_value());
}

TEST(PeerUnit, IceServersInWebrtcbinForm)
{
	const relmux_ice_server_t servers[] = {
	    {"", nullptr, nullptr},
	    {nullptr, nullptr, nullptr},
	    {"stun:stun.example.org:3478", nullptr, nullptr},
	    {"stun:second.example.org:3478", nullptr, nullptr},
	    {"turn:turn.example.org:3478?transport=udp", "us:er", "p@ss"},
	    {"turns:turn.example.org:5349", "u", "p"},
	};
	IceServerUrls urls = ConvertIceServers(servers, 6, 0);
	EXPECT_EQ(urls.stun, (std::vector<std::string>{"stun://stun.example.org:3478", "stun://second.example.org:3478"}));
	ASSERT_EQ(urls.turn.size(), 2u);
	EXPECT_EQ(urls.turn[0], "turn://us%3Aer:p%40ss@turn.example.org:3478?transport=udp");
	EXPECT_EQ(urls.turn[1], "turns://u:p@turn.example.org:5349");
	// LAN only: no servers at all.
	urls = ConvertIceServers(servers, 6, 1);
	EXPECT_TRUE(urls.stun.empty());
	EXPECT_TRUE(urls.turn.empty());
	EXPECT_TRUE(ConvertIceServers(nullptr, 0, 0).turn.empty());
}

TEST(PeerUnit, PortRange)
{
	EXPECT_TRUE(PortRangeApplies(50000, 50100));
	EXPECT_TRUE(PortRangeApplies(50000, 50000));
	EXPECT_FALSE(PortRangeApplies(0, 50100));
	EXPECT_FALSE(PortRangeApplies(50000, 40000));
}

TEST(PeerUnit, NetworkFilter)
{
	const std::string host = "candidate:1 1 UDP 2015363327 192.168.1.5 50000 typ host";
	const std::string srflx = "candidate:2 1 UDP 1677729535 203.0.113.7 50000 typ srflx raddr 0.0.0.0 rport 0";
	const std::string relay = "candidate:3 1 UDP 33562623 198.51.100.9 60000 typ relay raddr 0.0.0.0 rport 0";
	struct Case {
		int mode;
		const std::string &candidate;
		bool passes;
	};
	const Case cases[] = {{0, host, true},   {0, srflx, true},  {0, relay, true}, {1, host, true},
			      {1, srflx, false}, {1, relay, false}, {2, host, false}, {2, srflx, true},
			      {2, relay, true},  {7, host, true}};
	for (const Case &c : cases)
		EXPECT_EQ(PassesNetworkFilter(c.mode, c.candidate), c.passes) << c.mode << " " << c.candidate;
	EXPECT_FALSE(PassesNetworkFilter(1, "abc"));
	EXPECT_TRUE(PassesNetworkFilter(0, "abc"));
}

TEST(PeerUnit, CandidateSyntax)
{
	EXPECT_TRUE(IsWellFormedCandidate("candidate:1 1 UDP 2015363327 192.168.1.5 50000 typ host"));
	EXPECT_TRUE(IsWellFormedCandidate("a=candidate:1 1 udp 2015363327 ::1 50000 typ host generation 0"));
	EXPECT_TRUE(IsWellFormedCandidate("candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active"));
	EXPECT_FALSE(IsWellFormedCandidate("abc"));
	EXPECT_FALSE(IsWellFormedCandidate(""));
	EXPECT_FALSE(IsWellFormedCandidate("candidate:1 1 UDP 2015363327 192.168.1.5 50000 typ"));
	EXPECT_FALSE(IsWellFormedCandidate("candidate:1 1 SCTP 2015363327 192.168.1.5 50000 typ host"));
	EXPECT_FALSE(IsWellFormedCandidate("candidate:1 1 UDP 2015363327 192.168.1.5 70000 typ host"));
	EXPECT_FALSE(IsWellFormedCandidate("candidate:1 1 UDP 2015363327 192.168.1.5 50000 typ bogus"));
}

TEST(PeerUnit, ExtractJsonInt)
{
	int64_t v = 0;
	EXPECT_TRUE(ExtractJsonInt("{\"seq\":7}", "seq", &v));
	EXPECT_EQ(v, 7);
	EXPECT_TRUE(ExtractJsonInt("{\"seq\": \t-3}", "seq", &v));
	EXPECT_EQ(v, -3);
	EXPECT_TRUE(ExtractJsonInt("{\"seq\":99999999999999999999999}", "seq", &v));
	EXPECT_EQ(v, INT64_MAX);
	EXPECT_FALSE(ExtractJsonInt("{\"seq\":\"7\"}", "seq", &v));
	EXPECT_FALSE(ExtractJsonInt("{\"other\":7}", "seq", &v));
	EXPECT_FALSE(ExtractJsonInt("{\"seq\"", "seq", &v));
	EXPECT_FALSE(ExtractJsonInt("{\"seq\" 7}", "seq", &v));
	EXPECT_FALSE(ExtractJsonInt("{\"seq\":", "seq", &v));
	EXPECT_FALSE(ExtractJsonInt("{\"seq\":   ", "seq", &v));
}

TEST(PeerUnit, CtrlPingAndPong)
{
	auto ping = [](const std::string &text, bool binary, int64_t *seq, int64_t *t) {
		return ParseCtrlPing(reinterpret_cast<const uint8_t *>(text.data()), text.size(), binary, seq, t);
	};
	int64_t seq = 0, t = 0;
	EXPECT_TRUE(ping("{\"type\":\"ctrl_ping\",\"seq\":7,\"t_send_ms\":123}", false, &seq, &t));
	EXPECT_EQ(seq, 7);
	EXPECT_EQ(t, 123);
	EXPECT_FALSE(ping("{\"type\":\"ctrl_ping\",\"seq\":7,\"t_send_ms\":123}", true, &seq, &t)) << "binary";
	EXPECT_FALSE(ping("{\"type\":\"ctrl_ping\",\"seq\":7}", false, &seq, &t)) << "no t_send_ms";
	EXPECT_FALSE(ping("{\"type\":\"ctrl_ping\",\"seq\":\"x\",\"t_send_ms\":1}", false, &seq, &t));
	EXPECT_FALSE(ping("{\"type\":\"hello\",\"seq\":7,\"t_send_ms\":123}", false, &seq, &t));
	EXPECT_FALSE(ping("\"ctrl_ping\"", false, &seq, &t)) << "shorter than 11 bytes";
	EXPECT_EQ(FormatCtrlPong(7, 123, 42.5),
		  "{\"type\":\"ctrl_pong\",\"seq\":7,\"t_send_ms\":123,\"receiver_jitter_buffer_ms\":42.50}");
	EXPECT_EQ(FormatCtrlPong(-3, 0, 0),
		  "{\"type\":\"ctrl_pong\",\"seq\":-3,\"t_send_ms\":0,\"receiver_jitter_buffer_ms\":0.00}");
	EXPECT_TRUE(FormatCtrlPong(1, 1, 1e300).empty()) << "longer than 255 characters";
	EXPECT_TRUE(IsControlChannelLabel("norvane-cam-ctrl"));
	EXPECT_TRUE(IsControlChannelLabel("relmux-ctrl"));
	EXPECT_FALSE(IsControlChannelLabel("Relmux-Ctrl"));
	EXPECT_FALSE(IsControlChannelLabel("chat"));
	EXPECT_FALSE(IsControlChannelLabel(nullptr));
}

namespace {

const char kOffer[] = "v=0\r\n"
		      "o=- 1 2 IN IP4 127.0.0.1\r\n"
		      "s=-\r\n"
		      "t=0 0\r\n"
		      "a=group:BUNDLE 0 1\r\n"
		      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101\r\n"
		      "c=IN IP4 0.0.0.0\r\n"
		      "a=mid:0\r\n"
		      "a=extmap:3 urn:3gpp:video-orientation\r\n"
		      "a=rtpmap:96 VP8/90000\r\n"
		      "a=rtpmap:97 H264/90000\r\n"
		      "a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
		      "a=rtpmap:98 H264/90000\r\n"
		      "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n"
		      "a=rtpmap:99 H264/90000\r\n"
		      "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
		      "a=rtpmap:100 H264/90000\r\n"
		      "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
		      "a=rtpmap:101 rtx/90000\r\n"
		      "a=fmtp:101 apt=100\r\n"
		      "a=ssrc-group:FID 1111 2222\r\n"
		      "a=ssrc:1111 cname:x\r\n"
		      "a=ssrc:2222 cname:x\r\n"
		      "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n"
		      "a=candidate:2 1 udp 1686052607 203.0.113.7 50000 typ srflx raddr 0.0.0.0 rport 0\r\n"
		      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
		      "c=IN IP4 0.0.0.0\r\n"
		      "a=mid:1\r\n"
		      "a=rtpmap:111 opus/48000/2\r\n"
		      "a=rtpmap:0 PCMU/8000\r\n";

} // namespace

TEST(PeerUnit, OfferValidation)
{
	std::string error;
	EXPECT_TRUE(ValidateOfferText(kOffer, &error));
	EXPECT_FALSE(ValidateOfferText("hello", &error));
	EXPECT_EQ(error, "Expect line: v=");
	EXPECT_FALSE(ValidateOfferText("v=0\r\ns=-\r\n", &error));
	EXPECT_FALSE(ValidateOfferText("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", &error));
}

TEST(PeerUnit, PlanTakesDecodableH264AndOpus)
{
	const OfferPlan plan = PlanAnswer(kOffer);
	ASSERT_EQ(plan.media.size(), 2u);
	EXPECT_TRUE(plan.has_acceptable_video);
	const OfferMedia &video = plan.media[0];
	EXPECT_EQ(video.mid, "0");
	EXPECT_EQ(video.kind, "video");
	// Offer order; packetization-mode 0 and High left out.
	ASSERT_EQ(video.payloads, (std::vector<int>{99, 100}));
	EXPECT_EQ(video.h264_plids.at(99), "4d001f");
	EXPECT_EQ(video.cvo_extension_id, 3);
	EXPECT_EQ(video.ssrcs, (std::vector<uint32_t>{1111, 2222}));
	EXPECT_EQ(video.rtx_ssrcs.at(1111), 2222u);
	EXPECT_EQ(plan.media[1].payloads, (std::vector<int>{111}));
	EXPECT_NE(CodecPreferenceCaps(video).find("payload=(int)99"), std::string::npos);

	std::string high = kOffer;
	for (const char *plid : {"4d001f", "42e01f"}) {
		for (size_t pos; (pos = high.find(plid)) != std::string::npos;)
			high.replace(pos, 6, "64001f");
	}
	EXPECT_FALSE(PlanAnswer(high).has_acceptable_video);
}

// A max-bundle sender offers every bundled m-line after the first with port 0 and bundle-only: that
// one is taken inside the bundle; port 0 without both is still a refusal.
TEST(PeerUnit, BundleOnlyMediaIsPlannedLikeAnyOther)
{
	const struct {
		const char *name;
		const char *group;
		const char *audio_port;
		const char *audio_lines;
		bool rejected;
	} cases[] = {
	    {"bundle-only in the group", "0 1", "0", "a=bundle-only\r\n", false},
	    {"port 0 alone", "0 1", "0", "", true},
	    {"bundle-only outside the group", "0", "0", "a=bundle-only\r\n", true},
	    {"bundle-only without a group", nullptr, "0", "a=bundle-only\r\n", true},
	    {"a port", "0 1", "9", "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string offer = kOffer;
		const std::string group = "a=group:BUNDLE 0 1\r\n";
		offer.replace(offer.find(group), group.size(),
			      c.group ? "a=group:BUNDLE " + std::string(c.group) + "\r\n" : std::string());
		const std::string audio = "m=audio 9 ";
		offer.replace(offer.find(audio), audio.size(), "m=audio " + std::string(c.audio_port) + " ");
		const std::string mid = "a=mid:1\r\n";
		offer.insert(offer.find(mid) + mid.size(), c.audio_lines);
		const OfferPlan plan = PlanAnswer(offer);
		ASSERT_EQ(plan.media.size(), 2u);
		EXPECT_FALSE(plan.media[0].rejected);
		const OfferMedia &m = plan.media[1];
		EXPECT_EQ(m.mid, "1");
		EXPECT_EQ(m.rejected, c.rejected) << offer;
		EXPECT_EQ(m.payloads, c.rejected ? std::vector<int>{} : std::vector<int>{111}) << offer;
	}

	// Video alone in the bundle after the audio: still video to answer.
	std::string audio_first = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
				  "a=group:BUNDLE a v\r\n"
				  "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n"
				  "m=video 0 UDP/TLS/RTP/SAVPF 100\r\na=mid:v\r\na=bundle-only\r\n"
				  "a=rtpmap:100 H264/90000\r\n"
				  "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\r\n";
	const OfferPlan plan = PlanAnswer(audio_first);
	ASSERT_EQ(plan.media.size(), 2u);
	EXPECT_TRUE(plan.has_acceptable_video);
	EXPECT_EQ(plan.media[1].payloads, (std::vector<int>{100}));
}

// GStreamer refuses only an empty text; what it made for it must not stay behind (the sanitizer
// tree checks for leaks).
TEST(PeerUnit, TextThatDoesNotParseGivesAnEmptyPlan)
{
	const OfferPlan plan = PlanAnswer("");
	EXPECT_TRUE(plan.media.empty());
	EXPECT_FALSE(plan.has_acceptable_video);
}

TEST(PeerUnit, StripsCandidatesTheModeExcludes)
{
	EXPECT_EQ(StripExcludedCandidates(kOffer, 0).find("typ srflx") != std::string::npos, true);
	const std::string lan = StripExcludedCandidates(kOffer, 1);
	EXPECT_NE(lan.find("typ host"), std::string::npos);
	EXPECT_EQ(lan.find("typ srflx"), std::string::npos);
	const std::string internet = StripExcludedCandidates(kOffer, 2);
	EXPECT_EQ(internet.find("typ host"), std::string::npos);
	EXPECT_NE(internet.find("typ srflx"), std::string::npos);
}

TEST(PeerUnit, AnswerGetsProfileLevelIdBack)
{
	const OfferPlan plan = PlanAnswer(kOffer);
	const std::string answer = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
				   "m=video 9 UDP/TLS/RTP/SAVPF 99\r\n"
				   "a=rtpmap:99 H264/90000\r\n"
				   "a=fmtp:99 packetization-mode=1;profile=main;level=3.1\r\n"
				   "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
				   "a=fmtp:111 minptime=10\r\n";
	const std::string fixed = RestoreProfileLevelIds(answer, plan);
	EXPECT_NE(fixed.find("a=fmtp:99 packetization-mode=1;profile-level-id=4d001f\r\n"), std::string::npos) << fixed;
	EXPECT_NE(fixed.find("a=fmtp:111 minptime=10\r\n"), std::string::npos);
	EXPECT_EQ(fixed.find("profile=main"), std::string::npos);
}

// Only the lines the plan takes count as turned away: those the offer refused and those without
// a payload the runtime receives may be answered with port 0.
TEST(PeerUnit, AnswerRejectingPlannedMediaIsFound)
{
	const std::string offer =
	    std::string(kOffer) + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
	auto replaced = [&](const std::string &from, const std::string &to) {
		std::string out = offer;
		out.replace(out.find(from), from.size(), to);
		return out;
	};
	const std::string audio_refused = replaced("m=audio 9", "m=audio 0");
	const std::string audio_without_opus = replaced("a=rtpmap:111 opus/48000/2\r\n", "");
	const struct {
		const char *name;
		const std::string &offer;
		std::vector<int> answer_ports; // one per m-line of the answer
		std::vector<unsigned> rejected;
	} cases[] = {
	    {"all taken", offer, {9, 9, 9}, {}},
	    {"video turned away", offer, {0, 9, 9}, {0}},
	    {"audio turned away", offer, {9, 0, 9}, {1}},
	    {"both turned away", offer, {0, 0, 9}, {0, 1}},
	    {"audio missing from the answer", offer, {9}, {1}},
	    {"data line turned away", offer, {9, 9, 0}, {}},
	    {"audio refused by the offer", audio_refused, {9, 0, 9}, {}},
	    {"audio without Opus", audio_without_opus, {9, 0, 9}, {}},
	};
	const char *const kinds[] = {"video 9 UDP/TLS/RTP/SAVPF 99", "audio 9 UDP/TLS/RTP/SAVPF 111",
				     "application 9 UDP/DTLS/SCTP webrtc-datachannel"};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string answer = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
		for (size_t i = 0; i < c.answer_ports.size(); ++i) {
			std::string line = std::string("m=") + kinds[i];
			line.replace(line.find(" 9 "), 3, " " + std::to_string(c.answer_ports[i]) + " ");
			answer += line + "\r\na=mid:" + std::to_string(i) + "\r\n";
		}
		EXPECT_EQ(PlannedMediaTheAnswerRejects(answer, PlanAnswer(c.offer)), c.rejected) << answer;
	}
	EXPECT_TRUE(PlannedMediaTheAnswerRejects("v=0\r\n", PlanAnswer("")).empty());
}

// A video line without H.264 we take is turned away: out of the bundle with port 0, or, when the
// bundle runs on it, kept inactive.
TEST(PeerUnit, DeclinedVideoIsTurnedAway)
{
	const std::string vp8 = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE %s\r\n"
				"m=%s 9 UDP/TLS/RTP/SAVPF %s\r\na=mid:%s\r\na=rtpmap:%s\r\n"
				"m=%s 9 UDP/TLS/RTP/SAVPF %s\r\na=mid:%s\r\na=rtpmap:%s\r\n";
	const auto make = [&](bool video_first) {
		char text[1024];
		const char *v[] = {"video", "96", "v", "96 VP8/90000"};
		const char *a[] = {"audio", "111", "a", "111 opus/48000/2"};
		const char **first = video_first ? v : a;
		const char **second = video_first ? a : v;
		const std::string group = std::string(first[2]) + " " + second[2];
		std::snprintf(text, sizeof text, vp8.c_str(), group.c_str(), first[0], first[1], first[2], first[3],
			      second[0], second[1], second[2], second[3]);
		return std::string(text);
	};
	const auto recvonly = [](std::string sdp) {
		for (size_t pos = sdp.find("a=rtpmap"); pos != std::string::npos; pos = sdp.find("a=rtpmap", pos + 20))
			sdp.insert(pos, "a=recvonly\r\n");
		return sdp;
	};
	// Video first: the bundle runs on it.
	std::string offer = make(true);
	EXPECT_FALSE(PlanAnswer(offer).has_acceptable_video);
	std::string answer = WithDeclinedVideo(recvonly(offer), PlanAnswer(offer));
	EXPECT_NE(answer.find("a=group:BUNDLE v a\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=inactive\r\n"),
		  std::string::npos)
	    << answer;
	EXPECT_NE(answer.find("a=mid:a\r\na=recvonly\r\n"), std::string::npos) << answer;
	// Audio first: the video line leaves the bundle with port 0.
	offer = make(false);
	answer = WithDeclinedVideo(recvonly(offer), PlanAnswer(offer));
	EXPECT_NE(answer.find("a=group:BUNDLE a\r\n"), std::string::npos) << answer;
	EXPECT_NE(answer.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos) << answer;
	EXPECT_NE(answer.find("a=mid:a\r\na=recvonly\r\n"), std::string::npos) << answer;
	// An offer with H.264 we take is left alone.
	EXPECT_EQ(WithDeclinedVideo(recvonly(kOffer), PlanAnswer(kOffer)), recvonly(kOffer));
}

TEST(PeerUnit, AnswerCarriesOneSetOfCredentials)
{
	const std::string offer = "m=video 9 X 96\r\na=ice-ufrag:OFFR\r\na=ice-pwd:offerpwd\r\n"
				  "m=audio 9 X 111\r\na=ice-ufrag:OFFR\r\na=ice-pwd:offerpwd\r\n";
	// webrtcbin's answer after a refused one: the lines it turned away carry the offer's pair.
	const std::string mixed = "m=video 9 X 96\r\na=ice-ufrag:OFFR\r\na=ice-pwd:offerpwd\r\n"
				  "m=audio 9 X 111\r\na=ice-ufrag:MINE\r\na=ice-pwd:minepwd\r\n";
	const IceCredentials in_force{"LIVE", "livepwd"};
	const IceCredentials taken = AnswerIceCredentials(mixed, offer, in_force);
	EXPECT_EQ(taken.ufrag, "LIVE");
	EXPECT_EQ(taken.pwd, "livepwd");
	const IceCredentials before_first = AnswerIceCredentials(mixed, offer, {});
	EXPECT_EQ(before_first.ufrag, "MINE");
	EXPECT_EQ(before_first.pwd, "minepwd");
	const IceCredentials fresh = AnswerIceCredentials(offer, offer, {});
	EXPECT_EQ(fresh.ufrag.size(), 32u);
	EXPECT_NE(fresh.ufrag, "OFFR");
	const std::string answer = WithIceCredentials(mixed, in_force);
	EXPECT_EQ(answer, "m=video 9 X 96\r\na=ice-ufrag:LIVE\r\na=ice-pwd:livepwd\r\n"
			  "m=audio 9 X 111\r\na=ice-ufrag:LIVE\r\na=ice-pwd:livepwd\r\n");
	EXPECT_EQ(FirstIceCredentials(answer).ufrag, "LIVE");
	EXPECT_TRUE(FirstIceCredentials("v=0\r\n").empty());
}

TEST(PeerUnit, DtlsCertificateIsOneEcdsaP256KeyPerProcess)
{
	const std::string &pem = DtlsCertificatePem();
	ASSERT_FALSE(pem.empty());
	EXPECT_EQ(&DtlsCertificatePem(), &pem);
	EXPECT_EQ(DtlsCertificatePem(), pem);

	// The certificate first, then its key: the order GStreamer's DTLS elements read them in.
	BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
	X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
	EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
	ASSERT_NE(cert, nullptr);
	ASSERT_NE(key, nullptr);
	EXPECT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_EC);
	char group[64] = {};
	size_t group_len = 0;
	EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), &group_len), 1);
	EXPECT_STREQ(group, "prime256v1");
	EXPECT_EQ(X509_check_private_key(cert, key), 1);
	EVP_PKEY *signer = X509_get0_pubkey(cert);
	EXPECT_EQ(X509_verify(cert, signer), 1) << "self-signed";
	EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
	EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);
	EVP_PKEY_free(key);
	X509_free(cert);
	BIO_free(bio);

	// Every fingerprint line of an answer gets the certificate's own.
	const std::string &fingerprint = DtlsCertificateFingerprint();
	ASSERT_EQ(fingerprint.size(), 32u * 3 - 1);
	const std::string answer =
	    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=fingerprint:sha-256 00:11\r\na=mid:0\r\n"
	    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 00:11\r\n";
	EXPECT_EQ(WithDtlsFingerprint(answer), "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=fingerprint:sha-256 " +
						   fingerprint +
						   "\r\na=mid:0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
						   "a=fingerprint:sha-256 " +
						   fingerprint + "\r\n");
}

// Two DTLS connections, each encoder's records reaching the other's decoder through a hop that
// holds every buffer a while, as a loaded machine's ICE sink may take. Once the close returns,
// each close_notify has reached the far end, so stopping the pipeline then cannot drop it.
TEST(PeerUnit, DtlsCloseReturnsOnceTheAlertsHaveGoneOut)
{
	gst_init(nullptr, nullptr);
	GstElement *pipeline = gst_pipeline_new(nullptr);
	struct End {
		GstElement *enc, *dec, *hop;
		std::atomic<int> alerts{0}; // close_notify records that reached this end's decoder
	} ends[2];
	// Stops the pipeline before the counters its probes write go, whatever way the test ends.
	struct Stop {
		GstElement *pipeline;
		~Stop()
		{
			gst_element_set_state(pipeline, GST_STATE_NULL);
			gst_object_unref(pipeline);
		}
	} stop{pipeline};
	const char *ids[2] = {"close-test-client", "close-test-server"};
	for (int i = 0; i < 2; ++i) {
		ends[i].dec = gst_element_factory_make("dtlsdec", nullptr);
		ends[i].enc = gst_element_factory_make("dtlsenc", nullptr);
		ends[i].hop = gst_element_factory_make("identity", nullptr);
		ASSERT_TRUE(ends[i].dec && ends[i].enc && ends[i].hop) << "GStreamer's DTLS elements";
		g_object_set(ends[i].dec, "connection-id", ids[i], "pem", DtlsCertificatePem().c_str(), nullptr);
		g_object_set(ends[i].enc, "connection-id", ids[i], "is-client", i == 0, nullptr);
		g_object_set(ends[i].hop, "sleep-time", 10000u, nullptr); // microseconds
		gst_bin_add_many(GST_BIN(pipeline), ends[i].dec, ends[i].enc, ends[i].hop, nullptr);
		gst_object_unref(gst_element_request_pad_simple(ends[i].enc, "sink"));
	}
	for (int i = 0; i < 2; ++i) {
		End &far = ends[1 - i];
		ASSERT_TRUE(gst_element_link_many(ends[i].enc, ends[i].hop, far.dec, nullptr));
		// The far end takes the alert as a sink takes it for the wire.
		GstPad *pad = gst_element_get_static_pad(far.dec, "sink");
		gst_pad_add_probe(
		    pad, GST_PAD_PROBE_TYPE_BUFFER,
		    [](GstPad *, GstPadProbeInfo *info, gpointer data) {
			    guint8 type = 0;
			    gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 0, &type, 1);
			    if (type != 21)
				    return GST_PAD_PROBE_OK;
			    ++*static_cast<std::atomic<int> *>(data);
			    return GST_PAD_PROBE_DROP;
		    },
		    &far.alerts, nullptr);
		gst_object_unref(pad);
	}
	// The client starts last, so its first flight does not meet a server not yet started (that
	// would cost a one-second retransmission).
	gst_element_set_locked_state(ends[0].enc, TRUE);
	ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
	gst_element_set_locked_state(ends[0].enc, FALSE);
	ASSERT_TRUE(gst_element_sync_state_with_parent(ends[0].enc));
	auto connected = [](GstElement *enc) {
		GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(enc), "connection-state");
		gint state = 0;
		g_object_get(enc, "connection-state", &state, nullptr);
		GEnumValue *value = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, state);
		return value && g_strcmp0(value->value_nick, "connected") == 0;
	};
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!(connected(ends[0].enc) && connected(ends[1].enc)) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_TRUE(connected(ends[0].enc) && connected(ends[1].enc)) << "the handshake did not complete";

	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(CloseDtlsConnections(pipeline, std::chrono::seconds(5)), 2);
	const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_EQ(ends[1].alerts.load(), 1)
	    << "the client's close_notify had not reached the server after " << ms << " ms";
	EXPECT_EQ(ends[0].alerts.load(), 1)
	    << "the server's close_notify had not reached the client after " << ms << " ms";
}

TEST(PeerUnit, CongestionFeedbackOnlyAsOffered)
{
	// Lines added to the video m-line of the offer, and whether the answer asks for the
	// transport-wide extension with its feedback.
	const struct {
		const char *lines;
		bool answered;
	} cases[] = {
	    {"a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
	     "a=rtcp-fb:99 transport-cc\r\n",
	     true},
	    {"a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
	     "a=rtcp-fb:* transport-cc\r\n",
	     true},
	    {"a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n", false},
	    {"a=rtcp-fb:99 transport-cc\r\n", false},
	    {"a=rtcp-fb:99 goog-remb\r\n", false},
	    {"a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
	     "a=rtcp-fb:98 transport-cc\r\n",
	     false}, // only for a payload the answer leaves out
	};
	gst_init(nullptr, nullptr);
	for (const auto &c : cases) {
		std::string offer = kOffer;
		const std::string after = "a=extmap:3 urn:3gpp:video-orientation\r\n";
		offer.insert(offer.find(after) + after.size(), c.lines);
		const OfferPlan plan = PlanAnswer(offer);
		ASSERT_EQ(plan.media.size(), 2u);
		const std::string caps = CodecPreferenceCaps(plan.media[0]);
		const size_t at = caps.find("payload=(int)99");
		ASSERT_NE(at, std::string::npos);
		const std::string first = caps.substr(at, caps.find(';', at) - at);
		EXPECT_EQ(first.find("extmap-5=(string)\"http://www.ietf.org/id/"
				     "draft-holmer-rmcat-transport-wide-cc-extensions-01\"") != std::string::npos,
			  c.answered)
		    << c.lines << caps;
		EXPECT_EQ(first.find("rtcp-fb-transport-cc=(boolean)true") != std::string::npos, c.answered)
		    << c.lines << caps;
		// Caps webrtcbin can read.
		GstCaps *parsed = gst_caps_from_string(caps.c_str());
		EXPECT_NE(parsed, nullptr) << caps;
		if (parsed)
			gst_caps_unref(parsed);
	}
}

namespace {

StatsObject Obj(const char *id, const char *type, std::map<std::string, std::string> strings = {},
		std::map<std::string, double> numbers = {})
{
	return StatsObject{id, type, std::move(strings), std::move(numbers)};
}

StatsReport PairReport(const char *local_type, const char *remote_type, const char *remote_ip)
{
	return {Obj("t", "transport", {{"selectedCandidatePairId", "p2"}}),
		Obj("p1", "candidate-pair", {{"localCandidateId", "x"}, {"remoteCandidateId", "y"}}),
		Obj("p2", "candidate-pair", {{"localCandidateId", "l"}, {"remoteCandidateId", "r"}},
		    {{"currentRoundTripTime", 0.024}}),
		Obj("l", "local-candidate", {{"candidateType", local_type}}),
		Obj("r", "remote-candidate", {{"candidateType", remote_type}, {"ip", remote_ip}})};
}

} // namespace

TEST(PeerUnit, TelemetryStartsEmpty)
{
	TelemetryState state;
	EXPECT_EQ(state.telemetry.ice_state, 0);
	EXPECT_EQ(state.telemetry.bitrate_kbps, 0u);
	EXPECT_STREQ(state.telemetry.decoder_name, "VAAPI-H264");
	EXPECT_EQ(state.telemetry.hw_decoder, 0);
}

TEST(PeerUnit, TelemetryPathTypes)
{
	struct Case {
		const char *local;
		const char *remote;
		const char *ip;
		int path;
	};
	const Case cases[] = {{"relay", "host", "10.0.0.2", 4},
			      {"host", "host", "10.0.0.2", 1},
			      {"host", "srflx", "203.0.113.7", 3},
			      {"host", "srflx", "2001:db8::7", 2},
			      {"host", "srflx", "", 3}};
	for (const Case &c : cases) {
		TelemetryState state;
		UpdateTelemetryFromStats(PairReport(c.local, c.remote, c.ip), state, 1000);
		EXPECT_EQ(state.telemetry.path_type, c.path) << c.local << "/" << c.remote << "/" << c.ip;
		EXPECT_DOUBLE_EQ(state.telemetry.rtt_ms, 24.0);
	}
}

TEST(PeerUnit, TelemetryFromInboundVideo)
{
	TelemetryState state;
	auto inbound = [](double bytes, double lost, double received) {
		return Obj("in", "inbound-rtp", {{"kind", "video"}},
			   {{"bytesReceived", bytes},
			    {"packetsLost", lost},
			    {"packetsReceived", received},
			    {"jitterBufferDelay", 3.0},
			    {"jitterBufferEmittedCount", 100.0},
			    {"frameWidth", 1280},
			    {"frameHeight", 720},
			    {"framesPerSecond", 30}});
	};
	UpdateTelemetryFromStats({inbound(1000000, 10, 990)}, state, 10000);
	EXPECT_EQ(state.telemetry.bitrate_kbps, 0u) << "a first delivery only stores the counters";
	EXPECT_DOUBLE_EQ(state.telemetry.loss_percent, 1.0);
	EXPECT_DOUBLE_EQ(state.telemetry.jitter_buffer_ms, 30.0);
	EXPECT_EQ(state.telemetry.width, 1280u);
	EXPECT_EQ(state.telemetry.height, 720u);
	EXPECT_DOUBLE_EQ(state.telemetry.fps, 30.0);
	UpdateTelemetryFromStats({inbound(1250000, -2, 1000)}, state, 12000);
	EXPECT_EQ(state.telemetry.bitrate_kbps, 1000u);
	EXPECT_DOUBLE_EQ(state.telemetry.loss_percent, 0.0);
	// A counter reset keeps the rate and restarts from the new count and time: 250000 bytes in
	// the next second are 2000 kbit/s (from the old count it would be another reset and 1000).
	UpdateTelemetryFromStats({inbound(5000, 0, 10)}, state, 13000);
	EXPECT_EQ(state.telemetry.bitrate_kbps, 1000u);
	UpdateTelemetryFromStats({inbound(255000, 0, 20)}, state, 14000);
	EXPECT_EQ(state.telemetry.bitrate_kbps, 2000u);

	// rtt 24 ms and a 30 ms jitter buffer: 42 ms estimated latency.
	StatsReport report = PairReport("host", "host", "10.0.0.2");
	report.push_back(inbound(130000, 0, 20));
	UpdateTelemetryFromStats(report, state, 15000);
	EXPECT_DOUBLE_EQ(state.telemetry.est_latency_ms, 42.0);
}

// When the video moves to another track, the other stream's byte count is no measure of the
// interval: the rate is kept and counting starts again from the new stream's count.
TEST(PeerUnit, TelemetryBitRateFollowsTheDeliveredStream)
{
	TelemetryState state;
	auto inbound = [](double ssrc, double bytes) {
		return Obj("in", "inbound-rtp", {{"kind", "video"}}, {{"ssrc", ssrc}, {"bytesReceived", bytes}});
	};
	UpdateTelemetryFromStats({inbound(1, 100000)}, state, 10000);
	UpdateTelemetryFromStats({inbound(1, 350000)}, state, 11000);
	EXPECT_EQ(state.telemetry.bitrate_kbps, 2000u);
	UpdateTelemetryFromStats({inbound(2, 9000000)}, state, 12000);
	EXPECT_EQ(state.telemetry.bitrate_kbps, 2000u) << "two streams' counts subtracted";
	UpdateTelemetryFromStats({inbound(2, 9125000)}, state, 13000);
	EXPECT_EQ(state.telemetry.bitrate_kbps, 1000u);
}

namespace {

// What reaches the decoder: each unit's RTP timestamp and whether it starts another stream.
struct RecordingVideoSink : VideoAccessUnitSink {
	std::mutex mutex;
	std::vector<std::pair<uint32_t, bool>> units;
	void OnAccessUnit(const EncodedAccessUnit &unit) override
	{
		std::lock_guard<std::mutex> lock(mutex);
		units.emplace_back(unit.rtp_timestamp, unit.new_stream);
	}
};

// Feeds one branch as its streaming thread would: two RTP packets and then the access unit they
// make, one unit a millisecond.
void StreamUnits(Peer &peer, VideoBranch &branch, uint32_t ssrc, uint32_t rtp_base, uint32_t first, uint32_t count)
{
	GstCaps *caps = gst_caps_from_string("video/x-h264,width=320,height=180");
	for (uint32_t i = first; i < first + count; ++i) {
		const GstClockTime pts = i * 33 * GST_MSECOND;
		for (uint32_t p = 0; p < 2; ++p) {
			GstBuffer *packet = gst_rtp_buffer_new_allocate(4, 0, 0);
			GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
			gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
			gst_rtp_buffer_set_seq(&rtp, static_cast<guint16>(i * 2 + p));
			gst_rtp_buffer_set_timestamp(&rtp, rtp_base + i * 3000);
			gst_rtp_buffer_set_ssrc(&rtp, ssrc);
			gst_rtp_buffer_set_marker(&rtp, p == 1);
			gst_rtp_buffer_unmap(&rtp);
			GST_BUFFER_PTS(packet) = pts;
			peer.HandleVideoRtp(branch, packet);
			gst_buffer_unref(packet);
		}
		GstBuffer *unit = gst_buffer_new_allocate(nullptr, 8, nullptr);
		gst_buffer_memset(unit, 0, 0, 8);
		GST_BUFFER_PTS(unit) = pts;
		GstSample *sample = gst_sample_new(unit, caps, nullptr, nullptr);
		peer.HandleAccessUnit(branch, sample);
		gst_sample_unref(sample);
		gst_buffer_unref(unit);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	gst_caps_unref(caps);
}

} // namespace

// Two video tracks on two streaming threads: each keeps its own packet state, only the newest
// sending one reaches the decoder, and the older one takes over once the newer has been silent.
TEST(PeerUnit, EachVideoTrackStreamsOnItsOwnThreadAndOnlyTheNewestIsDecoded)
{
	gst_init(nullptr, nullptr);
	relmux_peer_config_t config = {};
	auto peer = std::make_shared<Peer>(nullptr, config);
	auto sink = std::make_shared<RecordingVideoSink>();
	peer->SetVideoSink(sink);
	const uint32_t added_base = 0x80000000u;
	auto first = peer->NewVideoBranch(nullptr);
	std::thread first_thread([&] { StreamUnits(*peer, *first, 1111, 0, 0, 300); });
	while (true) {
		std::unique_lock<std::mutex> lock(sink->mutex);
		if (sink->units.size() >= 30)
			break;
		lock.unlock();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	auto added = peer->NewVideoBranch(nullptr);
	std::thread added_thread([&] { StreamUnits(*peer, *added, 2222, added_base, 0, 100); });
	added_thread.join();
	first_thread.join();
	// The added track has been silent for longer than a track may pause: the first one is back.
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	StreamUnits(*peer, *first, 1111, 0, 300, 5);

	std::lock_guard<std::mutex> lock(sink->mutex);
	// Runs of units by track, with where each new stream was flagged.
	std::vector<bool> runs_added;
	for (size_t i = 0; i < sink->units.size(); ++i) {
		const bool from_added = sink->units[i].first >= added_base;
		const bool run_starts = runs_added.empty() || runs_added.back() != from_added;
		if (run_starts)
			runs_added.push_back(from_added);
		EXPECT_EQ(sink->units[i].second, run_starts) << i;
	}
	EXPECT_EQ(runs_added, (std::vector<bool>{false, true, false}));
	size_t from_added = 0;
	for (const auto &unit : sink->units)
		from_added += unit.first >= added_base;
	EXPECT_EQ(from_added, 100u) << "every unit of the added track, whole";
	EXPECT_EQ(sink->units.back().first, 304u * 3000);
}

TEST(PeerUnit, TelemetryLaterVideoStreamWinsAndNamesAreCut)
{
	TelemetryState state;
	const std::string long_name(80, 'x');
	UpdateTelemetryFromStats(
	    {Obj("a", "inbound-rtp", {{"kind", "video"}}, {{"frameWidth", 640}}),
	     Obj("b", "inbound-rtp", {{"kind", "video"}, {"decoderImplementation", long_name}}, {{"frameWidth", 1920}}),
	     Obj("c", "inbound-rtp", {{"kind", "audio"}}, {{"frameWidth", 1}})},
	    state, 1000);
	EXPECT_EQ(state.telemetry.width, 1920u);
	EXPECT_EQ(std::string(state.telemetry.decoder_name), long_name.substr(0, 63));
	EXPECT_EQ(state.telemetry.hw_decoder, 0);
	UpdateTelemetryFromStats(
	    {Obj("b", "inbound-rtp", {{"kind", "video"}, {"decoderImplementation", "VAAPI-H264"}})}, state, 2000);
	EXPECT_EQ(state.telemetry.hw_decoder, 1);
}

namespace {

// An RTCP receiver report from `ssrc` without report blocks.
std::vector<uint8_t> ReceiverReport(uint32_t ssrc)
{
	return {0x80, 201, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
}

void Put32(std::vector<uint8_t> &out, uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		out.push_back(uint8_t(v >> shift));
}

// An XR packet with one DLRR block of (ssrc, last reference, delay) sub-blocks.
std::vector<uint8_t> DelayReport(uint32_t sender, const std::vector<std::array<uint32_t, 3>> &subs)
{
	std::vector<uint8_t> out = {0x80, 207, 0, uint8_t(1 + 1 + 3 * subs.size())};
	Put32(out, sender);
	out.insert(out.end(), {5, 0, 0, uint8_t(3 * subs.size())});
	for (const auto &sub : subs)
		for (uint32_t v : sub)
			Put32(out, v);
	return out;
}

} // namespace

TEST(PeerUnit, ReferenceTimeReportLayout)
{
	const auto p = MakeReferenceTimeReport(0x11223344, 0x0102030405060708ull);
	const std::array<uint8_t, 20> expected = {0x80, 207,  0,    4,    0x11, 0x22, 0x33, 0x44, 4,    0,
						  0,    2,    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
	EXPECT_EQ(p, expected);
	EXPECT_EQ(CompactNtp(0x0102030405060708ull), 0x03040506u);
}

TEST(PeerUnit, RoundTripFromDelaySinceLastReport)
{
	const uint32_t ours = 0xAABBCCDD;
	// Sent at 10 s, held 0.25 s by the sender, back at 10.33 s: 80 ms.
	const uint32_t sent = 10u << 16;
	const uint32_t held = 1u << 14;
	const uint32_t now = sent + held + uint32_t(0.08 * 65536);
	struct Case {
		const char *name;
		std::vector<std::array<uint32_t, 3>> subs;
		std::optional<double> rtt;
	};
	const Case cases[] = {
	    {"ours among others", {{1, sent, 0}, {ours, sent, held}}, 0.08},
	    {"another receiver only", {{1, sent, held}}, std::nullopt},
	    {"no reference time echoed", {{ours, 0, 0}}, std::nullopt},
	    {"held longer than it took", {{ours, sent, held * 4}}, std::nullopt},
	    {"older than a minute", {{ours, now - (61u << 16), 0}}, std::nullopt},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> compound = ReceiverReport(5);
		const auto xr = DelayReport(5, c.subs);
		compound.insert(compound.end(), xr.begin(), xr.end());
		const auto rtt = RoundTripFromDelaySinceLastReport(compound.data(), compound.size(), ours, now);
		ASSERT_EQ(rtt.has_value(), c.rtt.has_value());
		if (rtt) {
			EXPECT_NEAR(*rtt, *c.rtt, 1.0 / 65536);
		}
		// Cut short: nothing is read past the end.
		EXPECT_FALSE(RoundTripFromDelaySinceLastReport(compound.data(), compound.size() - 1, ours, now));
	}
	// Across the wrap of the 16-bit seconds.
	const std::vector<uint8_t> wrapped = DelayReport(5, {{{ours, 0xFFFF0000u, 0}}});
	const auto rtt = RoundTripFromDelaySinceLastReport(wrapped.data(), wrapped.size(), ours, 0x00001000u);
	ASSERT_TRUE(rtt);
	EXPECT_NEAR(*rtt, double(0x11000) / 65536, 1e-9);
}

// The meter adds its reference time to the session's outgoing report, at most twice a second,
// and reads the answer to it; the figure is the median of the last five.
TEST(PeerUnit, RoundTripMeterSendsAndReads)
{
	gst_init(nullptr, nullptr);
	RoundTripMeter meter;
	EXPECT_FALSE(meter.Current());
	auto report = ReceiverReport(0x01020304);
	GstBuffer *out = gst_buffer_new_memdup(report.data(), report.size());
	meter.OnSendingRtcp(out);
	ASSERT_EQ(gst_buffer_get_size(out), 28u);
	uint8_t xr[20];
	gst_buffer_extract(out, 8, xr, sizeof(xr));
	EXPECT_EQ(xr[1], 207);
	EXPECT_EQ(xr[8], 4);
	EXPECT_EQ(std::memcmp(xr + 4, report.data() + 4, 4), 0) << "from the session's own SSRC";
	const uint32_t sent = (uint32_t(xr[14]) << 24) | (uint32_t(xr[15]) << 16) | (uint32_t(xr[16]) << 8) | xr[17];
	GstBuffer *again = gst_buffer_new_memdup(report.data(), report.size());
	meter.OnSendingRtcp(again);
	EXPECT_EQ(gst_buffer_get_size(again), 8u) << "one reference time per half second";
	gst_buffer_unref(again);
	gst_buffer_unref(out);

	// An answer for another SSRC is not ours; ours held as long as it took gives about zero.
	for (uint32_t who : {0x0A0B0C0Du, 0x01020304u}) {
		const auto answer = DelayReport(9, {{{who, sent, 0}}});
		GstBuffer *in = gst_buffer_new_memdup(answer.data(), answer.size());
		meter.OnReceivingRtcp(in);
		gst_buffer_unref(in);
		EXPECT_EQ(meter.Current().has_value(), who == 0x01020304u);
	}
	EXPECT_LT(*meter.Current(), 0.5);

	RoundTripMeter median;
	for (double s : {0.080, 0.200, 0.081, 0.079, 0.083})
		median.AddSample(s);
	EXPECT_DOUBLE_EQ(*median.Current(), 0.081);
	median.AddSample(0.079); // replaces the oldest
	EXPECT_DOUBLE_EQ(*median.Current(), 0.081);
	median.AddSample(0.079);
	EXPECT_DOUBLE_EQ(*median.Current(), 0.079);
}

TEST(PeerUnit, StunUrls)
{
	struct Case {
		const char *url;
		const char *host; // nullptr: refused
		uint16_t port;
	};
	const Case cases[] = {
	    {"stun://stun.example.org:3479", "stun.example.org", 3479},
	    {"stun://stun.example.org", "stun.example.org", 3478},
	    {"stun:stun.example.org:19302?transport=udp", "stun.example.org", 19302},
	    {"stun://[2001:db8::1]:3478", "2001:db8::1", 3478},
	    {"stun://[2001:db8::1]", "2001:db8::1", 3478},
	    {"stun://2001:db8::1", nullptr, 0},
	    {"stun://host:0", nullptr, 0},
	    {"stun://host:70000", nullptr, 0},
	    {"stun://host:12ab", nullptr, 0},
	    {"stun://:3478", nullptr, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.url);
		const auto server = ParseStunUrl(c.url);
		ASSERT_EQ(server.has_value(), c.host != nullptr);
		if (server) {
			EXPECT_EQ(server->host, c.host);
			EXPECT_EQ(server->port, c.port);
		}
	}
}
