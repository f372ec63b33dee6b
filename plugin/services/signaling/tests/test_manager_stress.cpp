#include "manager_support.hpp"
#include "services/account/google_sign_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

using nlohmann::json;
using namespace norvane_test;
using namespace std::chrono_literals;

namespace {

std::chrono::seconds StressDuration()
{
	const char *s = std::getenv("NORVANE_STRESS_SECONDS");
	return std::chrono::seconds(s ? std::atoi(s) : 30);
}

} // namespace

// Eight threads use the accessors while the worker is forced to reconnect and refresh over and
// over. A deadlock shows as threads that do not finish; the test then fails instead of hanging.
TEST(ManagerStress, AccessorsAndReconnectsDoNotDeadlock)
{
	relmux::SetSignInCallbackWaitForTesting(20s);
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	auto timings = FastTimings();
	timings.backoff_unit = 20ms;
	timings.keepalive_interval = 50ms;
	ManagerSession session(cp, timings);
	auto &m = session.manager;
	std::string error;
	ASSERT_TRUE(SignInThroughBrowser(m, &error)) << error;
	const auto base = m.GetSettings();

	std::atomic<bool> stop{false};
	std::atomic<long> calls{0};
	std::vector<std::future<void>> threads;
	for (int i = 0; i < 8; ++i) {
		threads.push_back(std::async(std::launch::async, [&, i] {
			while (!stop.load()) {
				switch (i % 4) {
				case 0:
					(void)m.GetSettings();
					break;
				case 1:
					(void)m.GetReceiverInstanceId();
					(void)m.IsConnected();
					break;
				case 2:
					// Every message sent is recorded by the fixture: keep their number sane.
					std::this_thread::sleep_for(2ms);
					(void)m.SendSignal("{\"type\":\"noop\"}");
					break;
				case 3:
					// Same URL (one with a trailing "/"): saves, never reconnects. Each save
					// writes the vault durably under the state lock, so at the pace of a
					// person at the dialog rather than in a tight loop.
					std::this_thread::sleep_for(20ms);
					m.UpdateSettings(cp.Url() + (i == 3 ? "/" : ""), base.desktop_google_client_id,
							 "", "", "", base.udp_port_min, base.udp_port_max, false,
							 nullptr);
					break;
				}
				calls.fetch_add(1);
			}
		}));
	}

	// Drive the worker: drops, drops with 401 (refresh under the state lock), expired tokens.
	const auto end = std::chrono::steady_clock::now() + StressDuration();
	int round = 0;
	while (std::chrono::steady_clock::now() < end) {
		switch (round++ % 3) {
		case 0:
			cp.Post("/_test/close_receivers", {{"code", 1000}});
			break;
		case 1:
			cp.Post("/_test/close_receivers", {{"code", 401}});
			break;
		case 2:
			cp.Post("/_test/expire_access", json::object());
			cp.Post("/_test/close_receivers", {{"code", 1000}});
			break;
		}
		std::this_thread::sleep_for(150ms);
	}
	stop = true;
	for (auto &t : threads) {
		if (t.wait_for(30s) != std::future_status::ready) {
			// The futures would wait forever in their destructors: report and leave.
			std::fprintf(stderr, "an accessor is stuck: deadlock\n");
			std::_Exit(1);
		}
	}

	auto events = cp.Events();
	const size_t opens = Select(events, "ws_open").size();
	std::printf("accessor calls: %ld, connections opened: %zu, refreshes: %zu\n", calls.load(), opens,
		    Select(events, "refresh_answered").size());
	// At least one reconnect under the storm: dozens on an idle machine, a few on a loaded one,
	// where a slow refresh and connect often meet the next expiry and are refused again.
	EXPECT_GE(opens, 2u);
	EXPECT_GT(calls.load(), 1000);

	auto shutdown = std::async(std::launch::async, [&] { m.Shutdown(); });
	if (shutdown.wait_for(30s) != std::future_status::ready) {
		std::fprintf(stderr, "Shutdown is stuck: deadlock\n");
		std::_Exit(1);
	}
	EXPECT_FALSE(m.IsConnected());
}
