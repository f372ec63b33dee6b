/*
 * Helpers for camera source tests that combine a real service manager, signed in to the
 * control-plane fixture, with the `FakeRuntime` function table. `CameraHarness` connects the
 * manager and notes how many fixture events already exist, so that `Sent` reports only the
 * receiver's later traffic. `Relay` injects messages through the fixture, and `Barrier` waits for
 * a spare source's pairing answer to confirm that earlier relays were handled. `Phone` opens its
 * own signaling socket and queues every parsed object for `Next` to take under its mutex.
 * `PeersOf` reads the peers that `FakeRuntime` recorded for one source.
 */
#include "camera_test_support.hpp"

#include "runtime_binding.hpp"
#include "settings_keys.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace std::chrono_literals;

namespace camera_test {

// The settings object is built only for the constructor and released once the source exists. The
// source has no OBS object behind it.
std::unique_ptr<relmux::RelmuxSource> MakeSource(const SourceSettings &s)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_bool(settings, relmux::keys::kAllowRemoteTakeover, s.allow_remote_takeover);
	obs_data_set_bool(settings, relmux::keys::kUseGlobalTurn, s.use_global_turn);
	obs_data_set_int(settings, relmux::keys::kJitterBuffer, s.jitter_buffer);
	obs_data_set_int(settings, relmux::keys::kManualRotate, s.manual_rotate);
	auto source = std::make_unique<relmux::RelmuxSource>(nullptr, settings);
	obs_data_release(settings);
	return source;
}

// Any failed step leaves `ready` false, so tests check `ok()` before using the harness.
CameraHarness::CameraHarness()
{
	if (!cp.ok())
		return;
	session = std::make_unique<norvane_test::ManagerSession>(cp, norvane_test::FastTimings());
	norvane_test::SignInAndConnect(cp, session->manager);
	if (!session->manager.IsConnected())
		return;
	// `since` is taken after sign-in, so connection and sign-in traffic is left out of `Sent`.
	since = cp.Events().size();
	spare = MakeSource();
	ready = true;
}

// The spare source goes before the session whose manager it was registered with.
CameraHarness::~CameraHarness()
{
	spare.reset();
	session.reset();
}

// `req_id` is always "relay". A null reply from the fixture fails the test and dumps the
// receiver's socket opens and closes to help tell a dropped connection from a failed exchange.
void CameraHarness::Relay(const std::string &type, const json &payload)
{
	json message = {{"type", type}, {"req_id", "relay"}, {"payload", payload}};
	const json sent = cp.Post("/_test/send_receivers", {{"text", message.dump()}});
	if (sent.is_null()) {
		// Whether the manager's connection was closing or replaced, or the exchange itself failed.
		std::string connections;
		for (const json &e : cp.Events())
			if ((e["kind"] == "ws_open" || e["kind"] == "ws_closed") && e["role"] == "receiver")
				connections += e.dump() + "\n";
		FAIL() << "the control plane did not relay " << type << "; receiver connections:\n" << connections;
	}
}

// Each barrier uses a new session id (barrier-1, barrier-2, and so on) and waits for one more
// `pair_accept` than before for the spare's uuid.
void CameraHarness::Barrier()
{
	const std::string uuid = spare->GetSourceUuid();
	const size_t before = Sent("pair_accept", uuid).size();
	Relay("pair_request", {{"source_uuid", uuid},
			       {"session_id", "barrier-" + std::to_string(++barriers)},
			       {"device_id", "barrier-phone"},
			       {"device_name", "Barrier"}});
	ASSERT_TRUE(WaitSent("pair_accept", uuid, before + 1)) << "the receive thread is stuck";
}

// An empty `type` or `uuid` disables that filter. Messages whose payload has no `source_uuid`
// never match a non-empty uuid. Every event is re-read and re-parsed on each call.
std::vector<json> CameraHarness::Sent(const std::string &type, const std::string &uuid)
{
	std::vector<json> out;
	const json events = cp.Events();
	for (const json &e : norvane_test::Select(events, "ws_message",
						  [](const json &e) { return e["role"] == "receiver"; })) {
		if (e["seq"].get<size_t>() < since)
			continue;
		json m = json::parse(e["text"].get<std::string>());
		if (m["type"] == "ping")
			continue;
		if (!type.empty() && m["type"] != type)
			continue;
		if (!uuid.empty() && m["payload"].value("source_uuid", "") != uuid)
			continue;
		out.push_back(std::move(m));
	}
	return out;
}

// Polls every 20 ms and gives up after 20 s.
bool CameraHarness::WaitSent(const std::string &type, const std::string &uuid, size_t count)
{
	const auto deadline = std::chrono::steady_clock::now() + 20s;
	while (Sent(type, uuid).size() < count) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(20ms);
	}
	return true;
}

// The handler runs on the socket's thread. Text that does not parse to a JSON object is dropped,
// because parsing is done without exceptions.
Phone::Phone(const norvane_test::ControlPlaneFixture &cp, const std::string &device_id) : device(device_id)
{
	open = ws.Connect(
	    cp.Url(), "/ws/signal?role=phone&device_id=" + device_id, "", nullptr,
	    [this](const std::string &text) {
		    json message = json::parse(text, nullptr, false);
		    if (!message.is_object())
			    return;
		    std::lock_guard lock(mutex);
		    inbox.push_back(std::move(message));
		    arrived.notify_all();
	    },
	    nullptr);
}

Phone::~Phone()
{
	ws.Close();
}

// Session ids count up per phone, for example "p1-session-1" then "p1-session-2" for device "p1".
// The request never forces a takeover.
std::string Phone::Pair(const std::string &code)
{
	const std::string session = device + "-session-" + std::to_string(++sessions);
	const json message = {{"type", "pair_request"},
			      {"req_id", session},
			      {"payload",
			       {{"channel_code", code},
				{"session_id", session},
				{"device_id", device},
				{"device_name", device},
				{"force_takeover", false}}}};
	EXPECT_TRUE(ws.Send(message.dump())) << device << " could not send its pairing request";
	return session;
}

// Messages of other types are removed from the inbox and lost, not kept for later calls. The loop
// re-checks the inbox after each wake-up and returns null only when the deadline passes with
// nothing queued.
json Phone::Next(const std::string &type, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	std::unique_lock lock(mutex);
	for (;;) {
		while (!inbox.empty()) {
			json message = std::move(inbox.front());
			inbox.pop_front();
			if (type.empty() || message.value("type", "") == type)
				return message;
		}
		if (arrived.wait_until(lock, deadline) == std::cv_status::timeout && inbox.empty())
			return nullptr;
	}
}

// Peers are matched by the `user_data` the source passed at creation. Starting at `mark` skips
// peers of an earlier source that may have had the same address.
std::vector<FakePeer *> PeersOf(const void *source, size_t mark)
{
	auto &fake = FakeRuntime::Get();
	std::lock_guard lock(fake.mutex);
	std::vector<FakePeer *> out;
	for (size_t i = mark; i < fake.peers.size(); ++i)
		if (fake.peers[i]->config.user_data == source)
			out.push_back(fake.peers[i].get());
	return out;
}

} // namespace camera_test
