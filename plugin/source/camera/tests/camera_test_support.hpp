#pragma once

// A camera source wired to the control-plane stand-in and the in-process stand-in runtime: the
// service manager is the real one, signed in and connected; inbound messages reach the source on
// the manager's receive thread as the control plane relays them.

#include "fake_runtime_table.hpp"
#include "fixture_client.hpp"
#include "manager_support.hpp"
#include "relmux_source.hpp"
#include "services/signaling/websocket_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace camera_test {

struct SourceSettings {
	bool allow_remote_takeover = false;
	bool use_global_turn = false;
	int jitter_buffer = 3;
	int manual_rotate = 0;
};

// A source without an OBS object behind it: the pairing and peer logic run, nothing is output.
std::unique_ptr<relmux::RelmuxSource> MakeSource(const SourceSettings &settings = {});

class CameraHarness {
public:
	CameraHarness();
	~CameraHarness();
	bool ok() const { return ready; }

	// A message relayed by the control plane, as the phone's side sends it.
	void Relay(const std::string &type, const nlohmann::json &payload);
	// Returns once every message relayed before has been handled (a pairing of a spare source is
	// answered after them).
	void Barrier();
	// Parsed texts the receiver sent since the harness started, pings left out, optionally of one
	// type and one source.
	std::vector<nlohmann::json> Sent(const std::string &type = "", const std::string &uuid = "");
	// Waits until at least `count` messages of that type and source were sent.
	bool WaitSent(const std::string &type, const std::string &uuid, size_t count = 1);

	norvane_test::ControlPlaneFixture cp;

private:
	std::unique_ptr<norvane_test::ManagerSession> session;
	std::unique_ptr<relmux::RelmuxSource> spare;
	size_t since = 0;
	int barriers = 0;
	bool ready = false;
};

// A phone's signaling connection to the control-plane stand-in, which routes its pairing requests
// by channel code.
class Phone {
public:
	Phone(const norvane_test::ControlPlaneFixture &cp, const std::string &device_id);
	~Phone();
	bool ok() const { return open; }
	// Asks for the source of `code` under a new session id, which it returns.
	std::string Pair(const std::string &code);
	// The next message received, of that type when one is given (others are skipped); null when
	// none came in time.
	nlohmann::json Next(const std::string &type = "", std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
	relmux::WebSocketClient ws;
	std::string device;
	int sessions = 0;
	bool open = false;
	std::mutex mutex;
	std::condition_variable arrived;
	std::deque<nlohmann::json> inbox; // mutex
};

// Peers the runtime made for the source at this address, oldest first, counting from peer number
// `mark` on (a freed source's address may come back for the next one).
std::vector<FakePeer *> PeersOf(const void *source, size_t mark);

} // namespace camera_test
