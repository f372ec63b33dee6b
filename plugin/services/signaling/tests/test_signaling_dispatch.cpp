/*
 * Table-driven tests for DispatchSignalMessage, which takes one inbound JSON text, finds the
 * registered source named by payload.source_uuid in a SourceRegistry, and calls at most one
 * handler on it. Each case gives the text, which of the two fixture sources should hear it, and
 * the call that source's RecordingTarget should record. A recorded call is the message type and
 * its fields joined by '|'. TypeRules replays every case against the same fixture and checks call
 * counts on both sources, and ParseAgreesWithDispatch checks that ParseInboundSignal accepts
 * whatever dispatch delivers. The remaining tests cover handlers that throw and sources removed
 * from the registry.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "services/signaling/signal_dispatch.hpp"
#include "signaling_test_target.hpp"

using namespace relmux;
using relmux::test_support::RecordingTarget;

namespace {

// One row of the table. An empty expected means neither source's call count may grow, whatever
// target says.
struct DispatchCase {
	std::string text;
	int target;           // 0: source "U1", 1: source "U2"; ignored when nothing is expected
	std::string expected; // the one handler call, empty when no handler may be called
};

// Builds a message in the usual envelope with source_uuid first in the payload, then payload_rest
// after a comma. For example, Msg("unpair", "") yields
// {"type":"unpair","payload":{"source_uuid":"U1"}}, with no trailing comma.
std::string Msg(const std::string &type, const std::string &payload_rest, const std::string &uuid = "U1")
{
	return R"({"type":")" + type + R"(","payload":{"source_uuid":")" + uuid + "\"" +
	       (payload_rest.empty() ? "" : "," + payload_rest) + "}}";
}

// Besides the pair_request, sdp_offer and ice_candidate rules noted below, these cases also pin
// down the bond, routing, type and parsing rules. In bond endpoints, non-object elements are
// skipped. An entry is dropped for an empty ip, a missing port, or a port of 0, false, -1, -0.5,
// 70000 or 1e12. Other numbers are truncated: 443.9 gives 443, true gives 1, and 4294967739 (2^32
// + 443) gives 443. A string or null port, a numeric kind, a null label or an array ip rejects the
// whole message. An unpair reason defaults to "unpaired".
const std::vector<DispatchCase> &Cases()
{
	// pair_request falls back to "Android Camera" only when device_name is absent; an explicit ""
	// is kept. force_takeover must be a JSON bool, and req_id, unknown keys and key order are
	// ignored. In sdp_offer, absent flags read as false, while null or wrongly typed ones reject
	// the message. In ice_candidate, a mid or index of the wrong type counts as absent (empty, 0),
	// and integers keep their low 32 bits: 4294967297 (2^32 + 1) gives 1, and 18446744073709551615
	// gives -1. Routing needs an exact, case-sensitive, registered string source_uuid. Only a lone
	// JSON object, with whitespace around it, parses.
	static const std::vector<DispatchCase> cases = {
	    // pair_request
	    {Msg("pair_request", R"("session_id":"s1","device_id":"d1")"), 0,
	     "pair_request|s1|d1|Android Camera|false"},
	    {Msg("pair_request", R"("session_id":"s1","device_id":"d1","device_name":"Pixel 8","force_takeover":true)"),
	     0, "pair_request|s1|d1|Pixel 8|true"},
	    {Msg("pair_request", R"("session_id":"s1","device_id":"d1","device_name":"")"), 0,
	     "pair_request|s1|d1||false"},
	    {Msg("pair_request", R"("session_id":"s1","device_id":"d1","force_takeover":1)"), 0, ""},
	    {Msg("pair_request", R"("session_id":null,"device_id":"d1")"), 0, ""},
	    {Msg("pair_request", R"("session_id":"s1","device_id":7)"), 0, ""},
	    {Msg("pair_request", R"("session_id":"s1","device_name":["x"])"), 0, ""},
	    {Msg("pair_request", R"("session_id":"s1","force_takeover":"true")"), 0, ""},
	    {R"({"req_id":5,"extra":{},"type":"pair_request","payload":{"unknown":[1,2],"source_uuid":"U1"}})", 0,
	     "pair_request|||Android Camera|false"},
	    {Msg("pair_request", R"("session_id":"s2","device_name":"\u00d6st \ud83d\udcf7")", "U2"), 1,
	     "pair_request|s2||\xC3\x96st \xF0\x9F\x93\xB7|false"},
	    // sdp_offer
	    {Msg("sdp_offer", R"("session_id":"s1","sdp":"v=0\r\n","ice_restart":true,"use_pweave":true)"), 0,
	     "sdp_offer|s1|v=0\r\n|true|true"},
	    {Msg("sdp_offer", R"("session_id":"s1")"), 0, "sdp_offer|s1||false|false"},
	    {Msg("sdp_offer", R"("session_id":"s1","ice_restart":"true")"), 0, ""},
	    {Msg("sdp_offer", R"("session_id":"s1","use_pweave":0)"), 0, ""},
	    {Msg("sdp_offer", R"("session_id":"s1","use_pweave":null)"), 0, ""},
	    {Msg("sdp_offer", R"("session_id":"s1","sdp":null)"), 0, ""},
	    // ice_candidate: mid and index count as absent when of another type
	    {Msg("ice_candidate", R"("session_id":"s1","candidate":"c1","sdp_mid":"0","sdp_mline_index":1)"), 0,
	     "ice_candidate|s1|0|1|c1"},
	    {Msg("ice_candidate", R"("session_id":"s1","candidate":"c1","sdp_mid":"0","sdp_mline_index":1.0)"), 0,
	     "ice_candidate|s1|0|0|c1"},
	    {Msg("ice_candidate", R"("session_id":"s1","candidate":"c1","sdp_mline_index":"1")"), 0,
	     "ice_candidate|s1||0|c1"},
	    {Msg("ice_candidate", R"("session_id":"s1","candidate":"c1","sdp_mid":5,"sdp_mline_index":null)"), 0,
	     "ice_candidate|s1||0|c1"},
	    {Msg("ice_candidate", R"("session_id":"s1","candidate":"c1","sdp_mid":null,"sdp_mline_index":-3)"), 0,
	     "ice_candidate|s1||-3|c1"},
	    {Msg("ice_candidate", R"("session_id":"s1","sdp_mline_index":4294967297)"), 0, "ice_candidate|s1||1|"},
	    {Msg("ice_candidate", R"("session_id":"s1","sdp_mline_index":18446744073709551615)"), 0,
	     "ice_candidate|s1||-1|"},
	    {Msg("ice_candidate", R"("session_id":"s1","candidate":42)"), 0, ""},
	    // bond_candidates
	    {Msg("bond_candidates", R"("session_id":"s1","endpoints":{"ip":"1.2.3.4","port":5})"), 0,
	     "bond_candidates|s1|"},
	    {Msg("bond_candidates", R"("session_id":"s1")"), 0, "bond_candidates|s1|"},
	    {Msg("bond_candidates", R"("session_id":"s1","endpoints":null)"), 0, "bond_candidates|s1|"},
	    {Msg("bond_candidates",
		 R"("session_id":"s1","endpoints":[{"kind":"usb_udp","ip":"1.2.3.4","port":50000,"label":"USB"},"str",7,null,[],)"
		 R"({"ip":"","port":5},{"ip":"5.6.7.8","port":0},{"ip":"5.6.7.8","port":70000},{"ip":"5.6.7.8"},)"
		 R"({"ip":"9.9.9.9","port":443.9},{"ip":"::1","port":true},{"ip":"::2","port":false},)"
		 R"({"ip":"a","port":4294967739},{"ip":"b","port":-1},{"ip":"c","port":1e12},{"ip":"d","port":-0.5},)"
		 R"({"kind":"wan_ipv4","ip":"e","port":65535,"other":{}}])"),
	     0, "bond_candidates|s1|[usb_udp,1.2.3.4,50000,USB][,9.9.9.9,443,][,::1,1,][,a,443,][wan_ipv4,e,65535,]"},
	    {Msg("bond_candidates", R"("session_id":"s1","endpoints":[{"ip":"1.2.3.4","port":"5000"}])"), 0, ""},
	    {Msg("bond_candidates", R"("session_id":"s1","endpoints":[{"ip":"1.2.3.4","port":null}])"), 0, ""},
	    {Msg("bond_candidates", R"("session_id":"s1","endpoints":[{"ip":"1.2.3.4","port":5000,"kind":1}])"), 0, ""},
	    {Msg("bond_candidates", R"("session_id":"s1","endpoints":[{"ip":"","port":0,"label":null}])"), 0, ""},
	    {Msg("bond_candidates", R"("session_id":"s1","endpoints":[{"ip":["1.2.3.4"],"port":5000}])"), 0, ""},
	    // unpair, channel_regenerated, peer_signaling_offline
	    {Msg("unpair", R"("session_id":"s1")"), 0, "unpair|s1|unpaired"},
	    {Msg("unpair", R"("session_id":"s1","reason":"phone_closed")"), 0, "unpair|s1|phone_closed"},
	    {Msg("unpair", R"("session_id":"s1","reason":null)"), 0, ""},
	    {Msg("channel_regenerated", R"("session_id":"s1","channel_code":5)"), 0, "channel_regenerated|s1"},
	    {Msg("channel_regenerated", ""), 0, "channel_regenerated|"},
	    {Msg("channel_regenerated", R"("session_id":false)"), 0, ""},
	    {Msg("peer_signaling_offline", R"("session_id":"s1")", "U2"), 1, "peer_signaling_offline|s1"},
	    {Msg("peer_signaling_offline", R"("session_id":5)"), 0, ""},
	    // routing
	    {Msg("unpair", R"("session_id":"s1")", "u1"), 0, ""},
	    {Msg("unpair", R"("session_id":"s1")", "U3"), 0, ""},
	    {Msg("unpair", R"("session_id":"s1")", ""), 0, ""},
	    {R"({"type":"unpair","payload":{"session_id":"s1"}})", 0, ""},
	    {R"({"type":"unpair","payload":{"source_uuid":7}})", 0, ""},
	    {R"({"type":"unpair","payload":{"source_uuid":null}})", 0, ""},
	    // types
	    {R"({"type":"ping"})", 0, ""},
	    {Msg("PAIR_REQUEST", ""), 0, ""},
	    {Msg("register_source", ""), 0, ""},
	    {Msg("pair_accept", ""), 0, ""},
	    {Msg("ping", ""), 0, ""},
	    {R"({"payload":{"source_uuid":"U1"}})", 0, ""},
	    {R"({"type":7,"payload":{"source_uuid":"U1"}})", 0, ""},
	    {R"({"type":null,"payload":{"source_uuid":"U1"}})", 0, ""},
	    // envelope and parsing
	    {R"({"type":"unpair"})", 0, ""},
	    {R"({"type":"unpair","payload":[{"source_uuid":"U1"}]})", 0, ""},
	    {R"({"type":"unpair","payload":null})", 0, ""},
	    {R"({"type":"unpair","payload":"{\"source_uuid\":\"U1\"}"})", 0, ""},
	    {R"([{"type":"unpair","payload":{"source_uuid":"U1"}}])", 0, ""},
	    {Msg("unpair", "") + Msg("unpair", ""), 0, ""},
	    {Msg("unpair", "") + " x", 0, ""},
	    {" \r\n\t" + Msg("unpair", "") + " \n\t\r ", 0, "unpair||unpaired"},
	    {"/* c */" + Msg("unpair", ""), 0, ""},
	    {Msg("unpair", "") + "// c", 0, ""},
	    {Msg("unpair", R"("reason":"bad )"
			   "\xC3"
			   R"(")"),
	     0, ""},
	    {Msg("unpair", R"("reason":"bad \ud800")"), 0, ""},
	    {"not json", 0, ""},
	    {"", 0, ""},
	    {"null", 0, ""},
	    {R"({"type":"unpair","payload":{"source_uuid":"U1"})", 0, ""},
	    {std::string(R"({"type":"unpair","payload":{"source_uuid":"U1")") + '\0' + "}}", 0, ""},
	};
	return cases;
}

// Two recording sources registered under "U1" and "U2" with their own codes, so case routing can
// target either one. The registry is held by value and reused by every case in a test.
class SignalDispatch : public ::testing::Test {
protected:
	SignalDispatch()
	    : registry([] { return std::string("unused-uuid"); }, [] { return std::string("CAM-UNUS-ED"); }),
	      sources{RecordingTarget("U1", "CAM-AAAA-AA"), RecordingTarget("U2", "CAM-BBBB-BB")}
	{
		for (RecordingTarget &source : sources) {
			std::string uuid, code;
			// The uuid and code outputs are not checked here; only the registration matters for
			// routing.
			registry.Register(&source, source.uuid, source.code, &uuid, &code);
		}
	}

	SourceRegistry registry;
	RecordingTarget sources[2];
};

} // namespace

TEST_F(SignalDispatch, TypeRules)
{
	// RecordingTarget keeps every call across cases, so these hold each source's count after the
	// previous case. Each case may add at most one call to the targeted source and none to the
	// other.
	size_t seen[2] = {0, 0};
	for (const DispatchCase &c : Cases()) {
		SCOPED_TRACE(c.text);
		DispatchSignalMessage(c.text, registry);
		for (int i = 0; i < 2; i++) {
			const std::vector<std::string> calls = sources[i].Calls();
			const bool expected_here = !c.expected.empty() && c.target == i;
			// ASSERT stops the loop on a count mismatch, so one stray call does not make every
			// later case fail too.
			ASSERT_EQ(calls.size(), seen[i] + (expected_here ? 1 : 0)) << "source " << i;
			if (expected_here) {
				EXPECT_EQ(calls.back(), c.expected);
			}
			seen[i] = calls.size();
		}
	}
}

TEST_F(SignalDispatch, ParseAgreesWithDispatch)
{
	for (const DispatchCase &c : Cases()) {
		SCOPED_TRACE(c.text);
		// A parse that succeeds says nothing about routing. Only cases that deliver are required
		// to parse; cases expecting no call may parse or not.
		const auto signal = ParseInboundSignal(c.text);
		// Unregistered or differently cased UUIDs parse; the registry is what turns them away.
		if (!c.expected.empty()) {
			EXPECT_TRUE(signal.has_value());
		}
	}
}

TEST_F(SignalDispatch, HandlerExceptionIsSwallowed)
{
	// Overrides two handlers so that they throw: one throws a std::exception subclass and the
	// other a plain int. This checks that dispatch contains both kinds, not only standard
	// exceptions. The overrides skip recording, so only the later offline call appears in Calls.
	struct Throwing : RecordingTarget {
		using RecordingTarget::RecordingTarget;
		void OnUnpair(const std::string &, const std::string &) override { throw std::runtime_error("boom"); }
		void OnChannelRegenerated(const std::string &) override { throw 42; }
	};
	Throwing source("T1", "CAM-TTTT-TT");
	std::string uuid, code;
	registry.Register(&source, "T1", "CAM-TTTT-TT", &uuid, &code);

	EXPECT_NO_THROW(DispatchSignalMessage(Msg("unpair", "", "T1"), registry));
	EXPECT_NO_THROW(DispatchSignalMessage(Msg("channel_regenerated", "", "T1"), registry));
	// Sent after both throws to show the same source still receives and records later messages.
	DispatchSignalMessage(Msg("peer_signaling_offline", R"("session_id":"after")", "T1"), registry);
	EXPECT_EQ(source.Calls(), std::vector<std::string>{"peer_signaling_offline|after"});
	// The source stays callable and unregistering it does not wait on a pin left behind.
	registry.Unregister(&source);
	EXPECT_FALSE(registry.IsRegistered(&source));
}

TEST_F(SignalDispatch, UnregisteredSourceHearsNothing)
{
	// Only U1 is removed. Its message is then dropped, while U2 in the same registry still gets
	// exactly one call.
	registry.Unregister(&sources[0]);
	DispatchSignalMessage(Msg("unpair", R"("session_id":"s1")"), registry);
	DispatchSignalMessage(Msg("unpair", R"("session_id":"s1")", "U2"), registry);
	EXPECT_TRUE(sources[0].Calls().empty());
	EXPECT_EQ(sources[1].Calls().size(), 1u);
}
