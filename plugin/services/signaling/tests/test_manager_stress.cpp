#include "manager_support.hpp"
#include "services/account/google_sign_in.hpp"
#include "services/settings/vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

using nlohmann::json;
using namespace norvane_test;
using namespace std::chrono_literals;

namespace {

std::chrono::seconds StressDuration()
{
	const char *s = std::getenv("NORVANE_STRESS_SECONDS");
	return std::chrono::seconds(s ? std::atoi(s) : 30);
}

json Refreshes(const json &events)
{
	return Select(events, "http", [](const json &e) { return e["path"] == "/api/v1/auth/refresh"; });
}

} // namespace

// A refresh whose answer the control plane holds back keeps no reader of the settings waiting,
// its late answer is put in force, and a sign-out meanwhile is not undone by it.
TEST(ManagerStress, ARefreshInFlightKeepsNoReaderWaiting)
{
	relmux::SetSignInCallbackWaitForTesting(20s);
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	ManagerSession session(cp, FastTimings());
	auto &m = session.manager;
	SignInAndConnect(cp, m);

	struct Case {
		const char *name;
		bool sign_out; // while the answer is held
	};
	for (const Case &c : {Case{"answer in force", false}, Case{"sign-out meanwhile", true}}) {
		SCOPED_TRACE(c.name);
		const auto before = m.GetSettings();
		ASSERT_FALSE(before.refresh_token.empty());
		const size_t seen = cp.Events().size();
		ASSERT_TRUE(cp.Configure({{"refresh_hold", true}}).is_object());
		std::string error = "untouched";
		auto refresh = std::async(std::launch::async, [&] { return m.RefreshToken(&error); });
		ASSERT_TRUE(cp.WaitFor([&](const json &) { return !Refreshes(cp.Events(seen)).empty(); }));

		// The control plane has the request and answers nothing until released: whatever returns
		// now returned while the exchange was still under way.
		const auto during = m.GetSettings();
		EXPECT_EQ(during.access_token, before.access_token);
		if (c.sign_out)
			m.SignOut();
		EXPECT_NE(refresh.wait_for(0s), std::future_status::ready);
		EXPECT_TRUE(Select(cp.Events(seen), "refresh_answered").empty());

		ASSERT_TRUE(cp.Configure({{"refresh_hold", false}}).is_object());
		const bool ok = refresh.get();
		const auto answered = Select(cp.Events(seen), "refresh_answered");
		ASSERT_EQ(answered.size(), 1u);
		EXPECT_EQ(answered[0]["status"], 200);
		const auto after = m.GetSettings();
		relmux::ServiceSettings stored;
		ASSERT_TRUE(relmux::LoadVault(&stored, session.vault_path, nullptr));
		if (!c.sign_out) {
			EXPECT_TRUE(ok) << error;
			EXPECT_EQ(error, "untouched");
			EXPECT_EQ(after.access_token, answered[0]["access_token"]);
			EXPECT_NE(after.refresh_token, before.refresh_token);
			EXPECT_EQ(stored.access_token, after.access_token);
			EXPECT_EQ(stored.refresh_token, after.refresh_token);
		} else {
			EXPECT_FALSE(ok);
			EXPECT_EQ(error, "Not signed in");
			EXPECT_TRUE(after.access_token.empty());
			EXPECT_TRUE(after.refresh_token.empty());
			EXPECT_TRUE(after.email.empty());
			EXPECT_TRUE(stored.access_token.empty());
			EXPECT_TRUE(stored.refresh_token.empty());
		}
	}
}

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

	// Drive the worker: drops, drops with 401 (a refresh), expired tokens (a refresh first).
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
