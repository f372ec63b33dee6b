// The registry, the outbound messages and the dispatcher inside the service manager, against the
// control-plane stand-in: announcements on every open connection, routing of relayed messages by
// source UUID, and nothing reaching a source after its unregistration.
#include "manager_support.hpp"
#include "services/signaling/service_manager.hpp"
#include "services/signaling/signaling_messages.hpp"
#include "signaling_test_target.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using nlohmann::json;
using namespace norvane_test;
using namespace std::chrono_literals;
using relmux::test_support::RecordingTarget;

namespace {

// Texts the receiver sent, parsed, from the event log (from event `since` on).
std::vector<json> Sent(const json &events, size_t since = 0)
{
	std::vector<json> out;
	for (const json &e : Select(events, "ws_message", [](const json &e) { return e["role"] == "receiver"; })) {
		if (e["seq"].get<size_t>() < since)
			continue;
		json m = json::parse(e["text"].get<std::string>());
		if (m["type"] == "ping")
			continue;
		m["_text"] = e["text"];
		m["_seq"] = e["seq"];
		out.push_back(std::move(m));
	}
	return out;
}

std::vector<json> OfType(const std::vector<json> &messages, const std::string &type, const std::string &uuid = "")
{
	std::vector<json> out;
	for (const json &m : messages) {
		if (m["type"] == type && (uuid.empty() || m["payload"].value("source_uuid", "") == uuid))
			out.push_back(m);
	}
	return out;
}

// What the receiver sent on each of its connections, in order, pings included.
std::vector<std::vector<json>> Connections(const json &events)
{
	std::vector<std::vector<json>> out;
	for (const json &e : events) {
		if (e.value("role", "") != "receiver")
			continue;
		if (e["kind"] == "ws_open") {
			out.emplace_back();
		} else if (e["kind"] == "ws_message" && !out.empty()) {
			json m = json::parse(e["text"].get<std::string>());
			m["_text"] = e["text"];
			out.back().push_back(std::move(m));
		}
	}
	return out;
}

// Waits until the newest connection has sent a keep-alive. The worker pings only after a whole
// quiet keep-alive wait, so no reconnect is pending any more (sign-in may have asked for one
// while the first connection was opening) and the connection stays until the test ends it.
// Returns the sequence number of that connection's opening, -1 on time-out.
long WaitSettled(ControlPlaneFixture &cp)
{
	long open = -1;
	cp.WaitFor([&](const json &events) {
		auto connections = Connections(events);
		if (connections.empty() || OfType(connections.back(), "ping").empty())
			return false;
		json opens = Select(events, "ws_open", [](const json &e) { return e["role"] == "receiver"; });
		open = opens.back()["seq"].get<long>();
		return true;
	});
	return open;
}

void Register(relmux::RelMuxServiceManager &m, RecordingTarget &t)
{
	std::string uuid, code;
	m.RegisterSource(&t, t.uuid, t.code, &uuid, &code);
	t.SetUuid(uuid);
	t.SetCode(code);
}

// A message relayed by the control plane to the receiver, as the phone's side would send it.
void Relay(ControlPlaneFixture &cp, const std::string &type, const json &payload)
{
	json message = {{"type", type}, {"req_id", "relay"}, {"payload", payload}};
	ASSERT_FALSE(cp.Post("/_test/send_receivers", {{"text", message.dump()}}).is_null());
}

template<typename Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(10ms);
	}
	return true;
}

// The text the manager must have sent for this register_source, rebuilt with its request id.
std::string ExpectedRegisterText(relmux::RelMuxServiceManager &m, RecordingTarget &t, const json &sent)
{
	auto fields = relmux::ReadRegisterSourceFields(t, [&] { return m.GetReceiverInstanceId(); });
	return relmux::BuildRegisterSource(sent["req_id"].get<std::string>(), fields);
}

} // namespace

TEST(SignalingWithControlPlane, AnnouncesRoutesAndForgets)
{
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	ManagerSession session(cp, FastTimings());
	auto &m = session.manager;

	RecordingTarget a("", "", "Cam A"), b("", "", "Kamera \xC3\x96st \xF0\x9F\x93\xB7"), c("", "", "Cam C");
	a.port_hint = 50000;
	b.port_hint = 1023;
	b.takeover = true;
	b.network_mode = "lan_only";
	Register(m, a);
	Register(m, b);
	ASSERT_FALSE(m.IsConnected());

	// Registered before the first connection: both announced when it opens, in registration order,
	// before anything else, and so on every connection opened since.
	ASSERT_TRUE(SignInThroughBrowser(m));
	const long open = WaitSettled(cp);
	ASSERT_GE(open, 0);
	json events = cp.Events();
	for (const auto &connection : Connections(events)) {
		auto announced = OfType(connection, "register_source");
		ASSERT_EQ(announced.size(), 2u);
		EXPECT_EQ(connection[0]["_text"], announced[0]["_text"]);
		EXPECT_EQ(announced[0]["_text"], ExpectedRegisterText(m, a, announced[0]));
		EXPECT_EQ(announced[1]["_text"], ExpectedRegisterText(m, b, announced[1]));
		// Non-ASCII labels travel as raw UTF-8 bytes.
		EXPECT_NE(announced[1]["_text"].get<std::string>().find("Kamera \xC3\x96st \xF0\x9F\x93\xB7"),
			  std::string::npos);
	}

	// Registered while connected: announced once, with the values just assigned.
	Register(m, c);
	m.SendUnpair("marker-1", c.uuid, "marker");
	ASSERT_TRUE(cp.WaitFor([&](const json &ev) { return !OfType(Sent(ev, open), "unpair", c.uuid).empty(); }));
	events = cp.Events();
	EXPECT_EQ(OfType(Sent(events, open), "register_source", a.uuid).size(), 1u);
	EXPECT_EQ(OfType(Sent(events, open), "register_source", b.uuid).size(), 1u);
	auto c_announced = OfType(Sent(events, open), "register_source", c.uuid);
	ASSERT_EQ(c_announced.size(), 1u);
	EXPECT_EQ(c_announced[0]["_text"], ExpectedRegisterText(m, c, c_announced[0]));

	// Relayed messages reach the source named by source_uuid and no other.
	Relay(cp, "pair_request", {{"source_uuid", a.uuid}, {"session_id", "s-a"}, {"device_id", "phone-1"}});
	Relay(cp, "ice_candidate",
	      {{"source_uuid", c.uuid},
	       {"session_id", "s-c"},
	       {"candidate", "cand"},
	       {"sdp_mid", "0"},
	       {"sdp_mline_index", 1}});
	ASSERT_TRUE(WaitUntil([&] { return a.Calls().size() == 1 && c.Calls().size() == 1; }));
	EXPECT_EQ(a.Calls()[0], "pair_request|s-a|phone-1|Android Camera|false");
	EXPECT_EQ(c.Calls()[0], "ice_candidate|s-c|0|1|cand");

	// Unregistered: the control plane is told, and what is still sent for it reaches nobody.
	m.UnregisterSource(&b);
	ASSERT_TRUE(
	    cp.WaitFor([&](const json &ev) { return !OfType(Sent(ev, open), "unregister_source", b.uuid).empty(); }));
	Relay(cp, "pair_request", {{"source_uuid", b.uuid}, {"session_id", "s-b"}, {"device_id", "phone-2"}});
	Relay(cp, "unpair", {{"source_uuid", b.uuid}, {"session_id", "s-b"}});
	Relay(cp, "unpair", {{"source_uuid", a.uuid}, {"session_id", "s-a"}});
	// Messages are handled in order, so once a has its unpair, b's have been dropped.
	ASSERT_TRUE(WaitUntil([&] { return a.Calls().size() == 2; }));
	EXPECT_EQ(a.Calls()[1], "unpair|s-a|unpaired");
	EXPECT_TRUE(b.Calls().empty());
	EXPECT_EQ(c.Calls().size(), 1u);

	// A source never registered is still named to the control plane; one without a UUID is not.
	RecordingTarget never("never-registered", "CAM-NEVR-22"), nameless("", "", "Nameless");
	m.UnregisterSource(&never);
	Register(m, nameless);
	nameless.SetUuid("");
	m.UnregisterSource(&nameless);
	EXPECT_EQ(m.ListSources().size(), 2u);

	// A settings change is announced again; a new channel code moves with its previous one.
	a.label = "Cam A renamed";
	m.ReRegisterSource(&a);
	const std::string old_code = c.code;
	c.SetCode("CAM-NEWW-22");
	m.NotifyChannelRegenerated(&c, old_code, "CAM-NEWW-22");
	ASSERT_TRUE(
	    cp.WaitFor([&](const json &ev) { return !OfType(Sent(ev, open), "channel_regenerated", c.uuid).empty(); }));
	events = cp.Events();
	EXPECT_EQ(OfType(Sent(events, open), "unregister_source", "never-registered").size(), 1u);
	EXPECT_EQ(OfType(Sent(events, open), "unregister_source").size(), 2u);
	auto again = OfType(Sent(events, open), "register_source", a.uuid);
	ASSERT_EQ(again.size(), 2u);
	EXPECT_EQ(again[1]["_text"], ExpectedRegisterText(m, a, again[1]));
	auto regenerated = OfType(Sent(events, open), "channel_regenerated", c.uuid)[0];
	EXPECT_EQ(regenerated["payload"]["channel_code"], "CAM-NEWW-22");
	EXPECT_EQ(regenerated["payload"]["previous_channel_code"], old_code);
	EXPECT_EQ(regenerated["payload"]["receiver_instance_id"], m.GetReceiverInstanceId());

	// A new connection announces the sources still registered, in order, and not b.
	const size_t before = cp.Events().size();
	ASSERT_FALSE(cp.Post("/_test/close_receivers", {{"code", 1000}}).is_null());
	ASSERT_TRUE(
	    cp.WaitFor([&](const json &ev) { return OfType(Sent(ev, before), "register_source").size() >= 2; }));
	m.SendUnpair("marker-2", a.uuid, "marker");
	ASSERT_TRUE(cp.WaitFor([&](const json &ev) { return !OfType(Sent(ev, before), "unpair", a.uuid).empty(); }));
	events = cp.Events();
	auto reannounced = OfType(Sent(events, before), "register_source");
	ASSERT_EQ(reannounced.size(), 2u);
	EXPECT_EQ(reannounced[0]["payload"]["source_uuid"], a.uuid);
	EXPECT_EQ(reannounced[1]["payload"]["source_uuid"], c.uuid);
	EXPECT_EQ(reannounced[1]["payload"]["channel_code"], "CAM-NEWW-22");

	// Every message carried its own request id.
	std::set<std::string> ids;
	auto all = Sent(events);
	for (const json &message : all)
		ids.insert(message["req_id"].get<std::string>());
	EXPECT_EQ(ids.size(), all.size());

	m.UnregisterSource(&a);
	m.UnregisterSource(&c);
	EXPECT_TRUE(m.ListSources().empty());
}

TEST(SignalingWithControlPlane, NothingIsQueuedWhileClosed)
{
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	ManagerSession session(cp, FastTimings());
	auto &m = session.manager;
	auto s = m.GetSettings();
	ASSERT_TRUE(m.UpdateSettings(s.control_plane_url, s.desktop_google_client_id, "turn:turn.example:3478",
				     "turn-user", "turn-secret", s.udp_port_min, s.udp_port_max, false, nullptr));

	RecordingTarget a("", "", "Cam A");
	Register(m, a);
	// None of these may reach the control plane later.
	relmux::BondConfig bond{7, "0123456789abcdef", {{"lan_udp", "10.0.0.2", 50000, "Wi-Fi LAN"}}};
	m.SendRegisterSource(&a);
	m.ReRegisterSource(&a);
	m.NotifyChannelRegenerated(&a, a.code, a.code);
	m.SendPairAccept(a.uuid, "early", "phone", true, &bond);
	m.SendPairReject(a.uuid, "early", "phone", 409, "CHANNEL_BUSY", "Source is already in use", "Pixel");
	m.SendSdpAnswer("early", a.uuid, "v=0\r\n");
	m.SendIceCandidate("early", a.uuid, "0", 0, "cand");
	m.SendUnpair("early", a.uuid, "receiver_source_destroyed");
	RecordingTarget gone("", "", "Gone");
	Register(m, gone);
	m.UnregisterSource(&gone);

	ASSERT_TRUE(SignInThroughBrowser(m));
	const long open = WaitSettled(cp);
	ASSERT_GE(open, 0);
	m.SendPairAccept(a.uuid, "live", "phone", true, &bond);
	m.SendPairAccept(a.uuid, "live-plain", "phone", false, nullptr);
	ASSERT_TRUE(cp.WaitFor([&](const json &ev) { return OfType(Sent(ev), "pair_accept").size() >= 2; }));
	json events = cp.Events();
	// Each connection only announced a; nothing from before the first one was kept for later.
	for (const auto &connection : Connections(events)) {
		std::vector<json> other;
		for (const json &message : connection) {
			if (message["type"] != "ping" && message["type"] != "pair_accept")
				other.push_back(message);
		}
		ASSERT_EQ(other.size(), 1u);
		EXPECT_EQ(other[0]["type"], "register_source");
		EXPECT_EQ(other[0]["payload"]["source_uuid"], a.uuid);
	}
	auto sent = OfType(Sent(events, open), "pair_accept");
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(
	    sent[0]["_text"],
	    R"({"payload":{"bond_config":{"auth_token":"0123456789abcdef","endpoints":[{"ip":"10.0.0.2","kind":"lan_udp","label":"Wi-Fi LAN","port":50000}],"session_id":7},"custom_turn":{"credential":"turn-secret","urls":["turn:turn.example:3478"],"username":"turn-user"},"device_id":"phone","session_id":"live","source_uuid":")" +
		a.uuid + R"("},"req_id":")" + sent[0]["req_id"].get<std::string>() + R"(","type":"pair_accept"})");
	EXPECT_EQ(sent[1]["payload"].size(), 3u);
	m.UnregisterSource(&a);
}

TEST(SignalingWithControlPlane, ShutdownForgetsSources)
{
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	RecordingTarget a("", "", "Cam A");
	{
		ManagerSession session(cp, FastTimings());
		Register(session.manager, a);
		ASSERT_TRUE(SignInThroughBrowser(session.manager));
		ASSERT_TRUE(
		    cp.WaitFor([&](const json &ev) { return !OfType(Sent(ev), "register_source", a.uuid).empty(); }));
	}
	auto &m = relmux::RelMuxServiceManager::Instance();
	EXPECT_FALSE(m.IsConnected());
	EXPECT_TRUE(m.ListSources().empty());
	// Nothing left to remove and no connection: returns at once and sends nothing.
	m.UnregisterSource(&a);
	Relay(cp, "unpair", {{"source_uuid", a.uuid}});
	EXPECT_TRUE(OfType(Sent(cp.Events()), "unregister_source").empty());
	EXPECT_TRUE(a.Calls().empty());
}
