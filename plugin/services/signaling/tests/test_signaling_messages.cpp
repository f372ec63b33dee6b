/*
 * Tests for the outbound message builders, comparing exact output text. The expected strings show
 * the form: a compact object whose keys at every level are in alphabetical order, with optional
 * fields left out entirely rather than sent empty or null. The tests also fix which inputs count
 * as present: port hints below 1024, TURN servers missing a part, bond configs with a short token
 * or session 0, and endpoints without an address or port. Text that is not valid UTF-8 makes a
 * builder return an empty string. ReadRegisterSourceFields is checked for the order in which it
 * queries its target.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/signaling/signaling_messages.hpp"
#include "signaling_test_target.hpp"

using namespace relmux;

namespace {

// Fixed request id, receiver instance id and source uuid, spliced into the expected texts.
const std::string kReq = "00000000-0000-4000-8000-000000000000";
const std::string kRid = "norvane-inst-11111111-1111-4111-8111-111111111111";
const std::string kUuid = "22222222-2222-4222-8222-222222222222";
// "Kamera Öst 📷" as UTF-8 bytes.
const std::string kLabel = "Kamera \xC3\x96st \xF0\x9F\x93\xB7";

// A full set of registration fields with only the port hint varying, so each case differs in a
// single key.
RegisterSourceFields Fields(uint16_t hint)
{
	RegisterSourceFields f;
	f.receiver_instance_id = kRid;
	f.source_uuid = kUuid;
	f.channel_code = "CAM-ABCD-EF";
	f.source_label = kLabel;
	f.network_mode = "lan_only";
	f.allow_remote_takeover = true;
	f.udp_port_hint = hint;
	return f;
}

BondConfig Bond(uint16_t session, const std::string &token)
{
	BondConfig c;
	c.session_id = session;
	c.auth_token = token;
	c.endpoints = {
	    {"usb_udp", "192.168.42.10", 50000, "USB Ethernet"},
	    {"lan_udp", "", 50002, "no address"},
	    {"lan_udp", "10.0.0.5", 50001, ""},
	    {"wan_ipv4", "203.0.113.9", 0, "no port"},
	    {"wan_ipv6", "2001:db8::5", 50003, "Direct IPv6"},
	};
	return c;
}

} // namespace

TEST(SignalingMessages, KeepAliveIsTheFifteenByteText)
{
	// The keep-alive is a fixed text, so its exact bytes and length are compared.
	EXPECT_EQ(kKeepAliveText, R"({"type":"ping"})");
	EXPECT_EQ(kKeepAliveText.size(), 15u);
}

TEST(SignalingMessages, RegisterSourcePortHintPresence)
{
	const std::string head =
	    R"({"payload":{"allow_remote_takeover":true,"capabilities":{"codecs":["H264_CBP","H264_MAIN","OPUS"],"max_resolution":"1920x1080")";
	const std::string tail =
	    R"(},"channel_code":"CAM-ABCD-EF","network_mode":"lan_only","receiver_instance_id":")" + kRid +
	    R"(","source_label":"Kamera )"
	    "\xC3\x96st \xF0\x9F\x93\xB7"
	    R"(","source_uuid":")" +
	    kUuid + R"("},"req_id":")" + kReq + R"(","type":"register_source"})";
	struct Case {
		uint16_t hint;
		std::string capabilities_end;
	};
	// Hints 0 and 1023 leave udp_port_hint out, and 1024 and up include it. The key sorts last
	// inside capabilities, just before the closing brace.
	const std::vector<Case> cases = {
	    {0, ""},
	    {1023, ""},
	    {1024, R"(,"udp_port_hint":1024)"},
	    {50000, R"(,"udp_port_hint":50000)"},
	    {65535, R"(,"udp_port_hint":65535)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.hint);
		EXPECT_EQ(BuildRegisterSource(kReq, Fields(c.hint)), head + c.capabilities_end + tail);
	}
}

TEST(SignalingMessages, RegisterSourceEscapesOnlyWhatJsonRequires)
{
	RegisterSourceFields f = Fields(0);
	f.allow_remote_takeover = false;
	f.network_mode = "auto";
	f.source_label = "a\"b\\c/\x01\t\n\xE2\x82\xAC";
	EXPECT_EQ(
	    BuildRegisterSource(kReq, f),
	    R"({"payload":{"allow_remote_takeover":false,"capabilities":{"codecs":["H264_CBP","H264_MAIN","OPUS"],"max_resolution":"1920x1080"},"channel_code":"CAM-ABCD-EF","network_mode":"auto","receiver_instance_id":")" +
		kRid +
		R"(","source_label":"a\"b\\c/\u0001\t\n)"
		"\xE2\x82\xAC"
		R"(","source_uuid":")" +
		kUuid + R"("},"req_id":")" + kReq + R"(","type":"register_source"})");
}

TEST(SignalingMessages, RegisterSourceFieldsReadInOrderOnce)
{
	// Each getter logs its name before returning, via the comma operator, so the test can see
	// which getters ran and in what order.
	struct Probe : test_support::RecordingTarget {
		std::vector<std::string> reads;
		std::string GetSourceUuid() override { return reads.push_back("uuid"), "U"; }
		std::string GetChannelCode() override { return reads.push_back("code"), "C"; }
		std::string GetSourceLabel() override { return reads.push_back("label"), "L"; }
		std::string GetNetworkMode() override { return reads.push_back("mode"), "auto"; }
		bool AllowsRemoteTakeover() override { return reads.push_back("takeover"), true; }
		bool UsesGlobalTurn() override { return reads.push_back("turn"), false; }
		uint16_t GetUdpPortHint() override { return reads.push_back("hint"), 4000; }
	};
	Probe probe;
	auto rid = [&] { return probe.reads.push_back("rid"), std::string("R"); };

	RegisterSourceFields f = ReadRegisterSourceFields(probe, rid);
	// The port hint is read first, then the receiver id callback, then the target's own fields.
	// UsesGlobalTurn is never read.
	EXPECT_EQ(probe.reads, (std::vector<std::string>{"hint", "rid", "uuid", "code", "label", "mode", "takeover"}));
	EXPECT_EQ(f.source_uuid, "U");
	EXPECT_EQ(f.channel_code, "C");
	EXPECT_EQ(f.udp_port_hint, 4000);

	probe.reads.clear();
	const std::string uuid = "assigned-uuid", code = "CAM-AAAA-BB";
	f = ReadRegisterSourceFields(probe, rid, &uuid, &code);
	// When an assigned uuid and code are passed in, they replace the target's own and their
	// getters are skipped.
	EXPECT_EQ(probe.reads, (std::vector<std::string>{"hint", "rid", "label", "mode", "takeover"}));
	EXPECT_EQ(f.source_uuid, uuid);
	EXPECT_EQ(f.channel_code, code);
}

TEST(SignalingMessages, UnregisterSource)
{
	EXPECT_EQ(BuildUnregisterSource(kReq, kRid, kUuid), R"({"payload":{"receiver_instance_id":")" + kRid +
								R"(","source_uuid":")" + kUuid + R"("},"req_id":")" +
								kReq + R"(","type":"unregister_source"})");
}

TEST(SignalingMessages, ChannelRegeneratedPreviousCodePresence)
{
	EXPECT_EQ(
	    BuildChannelRegenerated(kReq, "R", "U", "CAM-NEWW-AA", "CAM-OLDD-BB"),
	    R"({"payload":{"channel_code":"CAM-NEWW-AA","previous_channel_code":"CAM-OLDD-BB","receiver_instance_id":"R","source_uuid":"U"},"req_id":")" +
		kReq + R"(","type":"channel_regenerated"})");
	// An empty previous code leaves previous_channel_code out, and the other keys stay the same.
	EXPECT_EQ(
	    BuildChannelRegenerated(kReq, "R", "U", "CAM-NEWW-AA", ""),
	    R"({"payload":{"channel_code":"CAM-NEWW-AA","receiver_instance_id":"R","source_uuid":"U"},"req_id":")" +
		kReq + R"(","type":"channel_regenerated"})");
}

TEST(SignalingMessages, PairAcceptTurnAndBondPresence)
{
	const CustomTurnServer turn{"turn:turn.example:3478", "user", "s\xC3\xA9kret"};
	const CustomTurnServer no_credential{"turn:turn.example:3478", "user", ""};
	const CustomTurnServer no_user{"turn:turn.example:3478", "", "pw"};
	const CustomTurnServer no_url{"", "user", "pw"};
	const BondConfig bond = Bond(7, "0123456789abcdef0123456789abcdef");
	const BondConfig token16 = Bond(65535, "0123456789abcdef");
	const BondConfig token15 = Bond(7, "0123456789abcde");
	const BondConfig session0 = Bond(0, "0123456789abcdef0123456789abcdef");

	const std::string ids = R"("device_id":"dev-1","session_id":"sess-1","source_uuid":"U"},"req_id":")" + kReq +
				R"(","type":"pair_accept"})";
	const std::string turn_json = R"("custom_turn":{"credential":"s)"
				      "\xC3\xA9"
				      R"(kret","urls":["turn:turn.example:3478"],"username":"user"},)";
	const std::string endpoints_json =
	    R"("endpoints":[{"ip":"192.168.42.10","kind":"usb_udp","label":"USB Ethernet","port":50000},{"ip":"10.0.0.5","kind":"lan_udp","port":50001},{"ip":"2001:db8::5","kind":"wan_ipv6","label":"Direct IPv6","port":50003}])";
	const std::string bond_json = R"("bond_config":{"auth_token":"0123456789abcdef0123456789abcdef",)" +
				      endpoints_json + R"(,"session_id":7},)";
	const std::string bond16_json =
	    R"("bond_config":{"auth_token":"0123456789abcdef",)" + endpoints_json + R"(,"session_id":65535},)";

	struct Case {
		const char *name;
		const CustomTurnServer *turn;
		const BondConfig *bond;
		std::string expected_middle;
	};
	// TURN appears only when url, username and credential are all non-empty. Bond appears only
	// with a token of at least 16 characters and a non-zero session: 16 is enough and 15 is not.
	// With both present, bond_config comes before custom_turn because of key order.
	const std::vector<Case> cases = {
	    {"neither", nullptr, nullptr, ""},
	    {"turn", &turn, nullptr, turn_json},
	    {"turn without credential", &no_credential, nullptr, ""},
	    {"turn without user", &no_user, nullptr, ""},
	    {"turn without url", &no_url, nullptr, ""},
	    {"bond", nullptr, &bond, bond_json},
	    {"bond with 16-char token", nullptr, &token16, bond16_json},
	    {"bond with 15-char token", nullptr, &token15, ""},
	    {"bond with session 0", nullptr, &session0, ""},
	    {"both", &turn, &bond, bond_json + turn_json},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(BuildPairAccept(kReq, "U", "sess-1", "dev-1", c.turn, c.bond),
			  R"({"payload":{)" + c.expected_middle + ids);
	}
}

TEST(SignalingMessages, PairAcceptListsAtMostSixteenEndpoints)
{
	BondConfig bond = Bond(9, "0123456789abcdef");
	bond.endpoints.clear();
	bond.endpoints.push_back({"lan_udp", "", 1, "skipped"});
	for (int i = 0; i < 20; i++)
		bond.endpoints.push_back({"lan_udp", "10.0.0." + std::to_string(i), uint16_t(50000 + i), ""});
	const auto message = nlohmann::json::parse(BuildPairAccept(kReq, "U", "S", "D", nullptr, &bond));
	const auto &endpoints = message["payload"]["bond_config"]["endpoints"];
	ASSERT_EQ(endpoints.size(), 16u);
	EXPECT_EQ(endpoints.front()["ip"], "10.0.0.0");
	EXPECT_EQ(endpoints.back()["ip"], "10.0.0.15");
}

TEST(SignalingMessages, PairRejectActiveDeviceNamePresence)
{
	const std::string tail =
	    R"("device_id":"dev-2","error_code":"CHANNEL_BUSY","message":"Source is already in use","session_id":"sess-2","source_uuid":"U","status_code":409},"req_id":")" +
	    kReq + R"(","type":"pair_reject"})";
	EXPECT_EQ(BuildPairReject(kReq, "U", "sess-2", "dev-2", 409, "CHANNEL_BUSY", "Source is already in use",
				  "Pixel \xE2\x80\x93 8"),
		  R"({"payload":{"active_device_name":"Pixel )"
		  "\xE2\x80\x93"
		  R"( 8",)" +
		      tail);
	// An empty active device name leaves the key out, and the rest of the payload is unchanged.
	EXPECT_EQ(BuildPairReject(kReq, "U", "sess-2", "dev-2", 409, "CHANNEL_BUSY", "Source is already in use", ""),
		  R"({"payload":{)" + tail);
}

TEST(SignalingMessages, SdpAnswerIceCandidateUnpair)
{
	EXPECT_EQ(
	    BuildSdpAnswer(kReq, "S", "U", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"),
	    R"({"payload":{"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","session_id":"S","source_uuid":"U"},"req_id":")" +
		kReq + R"(","type":"sdp_answer"})");
	EXPECT_EQ(
	    BuildIceCandidate(kReq, "S", "U", "0", 1, "candidate:1 1 udp 2130706431 192.168.1.2 50000 typ host"),
	    R"({"payload":{"candidate":"candidate:1 1 udp 2130706431 192.168.1.2 50000 typ host","sdp_mid":"0","sdp_mline_index":1,"session_id":"S","source_uuid":"U"},"req_id":")" +
		kReq + R"(","type":"ice_candidate"})");
	// Unlike the optional fields elsewhere, an empty mid and an empty candidate are still written,
	// and an index of -1 is kept as-is.
	EXPECT_EQ(
	    BuildIceCandidate(kReq, "S", "U", "", -1, ""),
	    R"({"payload":{"candidate":"","sdp_mid":"","sdp_mline_index":-1,"session_id":"S","source_uuid":"U"},"req_id":")" +
		kReq + R"(","type":"ice_candidate"})");
	EXPECT_EQ(BuildUnpair(kReq, "S", "U", "receiver_source_destroyed"),
		  R"({"payload":{"reason":"receiver_source_destroyed","session_id":"S","source_uuid":"U"},"req_id":")" +
		      kReq + R"(","type":"unpair"})");
}

TEST(SignalingMessages, TextThatIsNotUtf8BuildsNothing)
{
	// The trailing byte starts a two-byte UTF-8 sequence that never finishes. Every builder that
	// takes such text returns "", including when it sits in a nested TURN credential.
	const std::string bad = "Cam \xC3";
	RegisterSourceFields f = Fields(0);
	f.source_label = bad;
	EXPECT_EQ(BuildRegisterSource(kReq, f), "");
	EXPECT_EQ(BuildSdpAnswer(kReq, "S", "U", bad), "");
	EXPECT_EQ(BuildPairReject(kReq, "U", "S", "D", 409, "E", "M", bad), "");
	const CustomTurnServer turn{"turn:x", "user", bad};
	EXPECT_EQ(BuildPairAccept(kReq, "U", "S", "D", &turn, nullptr), "");
}
