/*
 * Tests the signaling manager's background worker against the control-plane fixture: credential
 * waits, keep-alive pings, reconnect backoff, token refresh after a 401, sign-out, shutdown
 * timing, and what each refresh answer changes. A process-wide WaitTrace puts an on_wait hook into
 * the worker timings and records each wait's kind, units and start time under a mutex. Tests take
 * a mark with Size() before acting and then poll for waits recorded after it. Fixture events are
 * read from a remembered count `seen`, which keeps out earlier traffic. Most tests build a
 * ManagerSession with FastTimings, sign in and connect, then drive the fixture through its /_test
 * endpoints and Configure keys.
 */
#include "manager_support.hpp"
#include "services/account/google_sign_in.hpp"
#include "services/settings/vault.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

using nlohmann::json;
using namespace norvane_test;
using namespace std::chrono_literals;

namespace {

// What the worker waited for, in order, as its test hook reports it.
class WaitTrace {
public:
	// Returns a copy of the given timings whose on_wait appends to this trace; the lambda captures
	// `this`, so the trace has to outlive every worker that got the hook, which is why a single
	// global is used.
	relmux::WorkerTimings Hook(relmux::WorkerTimings t)
	{
		// Called on the worker's thread while the test thread reads through Of/TimesOf, so every
		// access to waits_ takes the same lock.
		t.on_wait = [this](const char *kind, int units) {
			std::lock_guard<std::mutex> lock(mutex_);
			waits_.push_back({kind, units, std::chrono::steady_clock::now()});
		};
		return t;
	}
	size_t Size()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return waits_.size();
	}
	// Units of the waits of one kind from index `from` on.
	std::vector<int> Of(const std::string &kind, size_t from)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		std::vector<int> out;
		for (size_t i = from; i < waits_.size(); ++i) {
			if (waits_[i].kind == kind)
				out.push_back(waits_[i].units);
		}
		return out;
	}
	// When the waits of one kind from index `from` on began.
	std::vector<std::chrono::steady_clock::time_point> TimesOf(const std::string &kind, size_t from)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		std::vector<std::chrono::steady_clock::time_point> out;
		for (size_t i = from; i < waits_.size(); ++i) {
			if (waits_[i].kind == kind)
				out.push_back(waits_[i].at);
		}
		return out;
	}
	// Polls Of every 10 ms until at least `count` waits of `kind` sit at or after index `from`;
	// with from = 5 and count = 3 it needs three matching entries among waits_[5..]. Returns false
	// at the deadline instead of blocking the test.
	bool WaitFor(const std::string &kind, size_t from, size_t count, std::chrono::milliseconds timeout = 20s)
	{
		auto deadline = std::chrono::steady_clock::now() + timeout;
		while (Of(kind, from).size() < count) {
			if (std::chrono::steady_clock::now() >= deadline)
				return false;
			std::this_thread::sleep_for(10ms);
		}
		return true;
	}

private:
	// Guards waits_, written from the worker hook and read from the test thread.
	std::mutex mutex_;
	struct Wait {
		std::string kind;
		int units;
		std::chrono::steady_clock::time_point at;
	};
	std::vector<Wait> waits_;
};

// Outlives every manager session of the process (the worker holds its hook).
WaitTrace g_trace;

// Picks the receiver connections opened with a given access token, used to prove a reconnect used
// the refreshed token.
json OpensWithToken(const json &events, const std::string &token)
{
	return Select(events, "ws_open", [&](const json &e) { return e["token"] == token; });
}

json Refreshes(const json &events)
{
	return Select(events, "http", [](const json &e) { return e["path"] == "/api/v1/auth/refresh"; });
}

// Each test gets its own ControlPlaneFixture; an ASSERT failing in SetUp skips the test body, so
// no test runs against a fixture that did not start.
class ManagerWorker : public testing::Test {
protected:
	void SetUp() override
	{
		relmux::SetSignInCallbackWaitForTesting(20s);
		ASSERT_TRUE(cp.ok());
	}
	ControlPlaneFixture cp;
};

} // namespace

// Default WorkerTimings must hold the product intervals; the other tests shrink them through
// FastTimings or keep them on purpose.
TEST_F(ManagerWorker, ProductIntervals)
{
	relmux::WorkerTimings product;
	EXPECT_EQ(product.credential_wait, 2s);
	EXPECT_EQ(product.keepalive_interval, 25s);
	EXPECT_EQ(product.backoff_unit, 1s);
}

TEST_F(ManagerWorker, WaitsForCredentialsThenPingsOnEveryInterval)
{
	ManagerSession session(cp, g_trace.Hook(FastTimings()));
	auto &m = session.manager;
	const size_t mark = g_trace.Size();
	// Not signed in: 2 s (here 100 ms) credential waits and no network at all.
	ASSERT_TRUE(g_trace.WaitFor("credentials", mark, 3));
	EXPECT_TRUE(Select(cp.Events(), "ws_upgrade").empty());
	EXPECT_TRUE(Refreshes(cp.Events()).empty());

	// After sign-in, `seen` and connected_mark exclude the sign-in traffic, so only steady-state
	// messages and waits are checked.
	SignInAndConnect(cp, m);
	const size_t seen = cp.Events().size();
	const size_t connected_mark = g_trace.Size();
	ASSERT_TRUE(cp.WaitFor([&](const json &) {
		auto ev = cp.Events(seen);
		return Select(ev, "ws_message", [](const json &e) { return e["role"] == "receiver"; }).size() >= 4;
	}));
	auto events = cp.Events(seen);
	auto messages = Select(events, "ws_message", [](const json &e) { return e["role"] == "receiver"; });
	for (const auto &msg : messages)
		EXPECT_EQ(msg["text"], "{\"type\":\"ping\"}");
	// Any upgrade after `seen` would mean the worker reconnected instead of pinging.
	EXPECT_TRUE(Select(events, "ws_upgrade").empty()) << "one connection, kept open";
	// Each ping ends a whole interval: the worker's waits begin at least 300 ms apart. (Their
	// arrival times at the server say less: a busy server reads two pings at once.)
	ASSERT_TRUE(g_trace.WaitFor("keepalive", connected_mark, 4));
	// Start times come from the worker's own clock, so server-side read batching cannot shrink the
	// measured gaps.
	const auto waits = g_trace.TimesOf("keepalive", connected_mark);
	for (size_t i = 1; i < waits.size(); ++i)
		EXPECT_GE(waits[i] - waits[i - 1], 300ms);
}

TEST_F(ManagerWorker, BacksOffOneTwoFourEightFifteenWhileRefusedAndResetsOnOpen)
{
	ManagerSession session(cp, g_trace.Hook(FastTimings()));
	SignInAndConnect(cp, session.manager);

	// Every upgrade is now refused with 503, so the close below starts a run of failed reconnects.
	ASSERT_TRUE(cp.Configure({{"upgrade_status", 503}}).is_object());
	const size_t mark = g_trace.Size();
	const size_t seen = cp.Events().size();
	cp.Post("/_test/close_receivers", {{"code", 1000}});
	ASSERT_TRUE(g_trace.WaitFor("backoff", mark, 6));
	auto backoffs = g_trace.Of("backoff", mark);
	// More backoffs may have been recorded since WaitFor returned; only the first six are
	// compared. They double from 1 and stop growing at 15.
	backoffs.resize(6);
	EXPECT_EQ(backoffs, (std::vector<int>{1, 2, 4, 8, 15, 15}));

	// The refused attempts are at least the waits apart.
	ASSERT_TRUE(cp.WaitFor([&](const json &ev) { return Select(ev, "ws_rejected").size() >= 5; }));
	auto rejected = Select(cp.Events(seen), "ws_rejected");
	// Seconds between refused attempts, read as the backoffs 2, 4, 8 and 15 at 0.1 s a unit (the
	// first backoff comes before the first refused attempt); 0.02 s is subtracted as timing slack.
	const double expected_gaps[] = {0.2, 0.4, 0.8, 1.5};
	for (size_t i = 1; i < 5; ++i) {
		EXPECT_EQ(rejected[i]["status"], 503);
		EXPECT_GE(rejected[i]["t"].get<double>() - rejected[i - 1]["t"].get<double>(),
			  expected_gaps[i - 1] - 0.02);
	}

	// Accepted again: the next drop waits one step only.
	ASSERT_TRUE(cp.Configure({{"upgrade_status", 0}}).is_object());
	// Counted before waiting, so only an open after the 503 run ends satisfies the wait.
	const size_t opens = Select(cp.Events(), "ws_open").size();
	ASSERT_TRUE(cp.WaitFor([&](const json &ev) { return Select(ev, "ws_open").size() > opens; }));
	const size_t mark2 = g_trace.Size();
	cp.Post("/_test/close_receivers", {{"code", 1000}});
	ASSERT_TRUE(g_trace.WaitFor("backoff", mark2, 1));
	// One unit again after a successful open shows the backoff was reset, not continued from 15.
	EXPECT_EQ(g_trace.Of("backoff", mark2)[0], 1);
}

TEST_F(ManagerWorker, RefreshesOnceWhenTheUpgradeIsRefusedWith401)
{
	ManagerSession session(cp, g_trace.Hook(FastTimings()));
	auto &m = session.manager;
	const std::string old_token = SignInAndConnect(cp, m);
	const std::string old_refresh = m.GetSettings().refresh_token;

	const size_t seen = cp.Events().size();
	// The current access token becomes invalid, so the upgrade after the close is refused with
	// 401.
	cp.Post("/_test/expire_access", json::object());
	cp.Post("/_test/close_receivers", {{"code", 1000}});
	ASSERT_TRUE(cp.WaitFor([&](const json &ev) {
		auto answered = Select(ev, "refresh_answered");
		return !answered.empty() && !OpensWithToken(ev, answered.back()["access_token"]).empty();
	})) << cp.Events().dump();
	auto events = cp.Events(seen);
	auto rejected = Select(events, "ws_rejected");
	ASSERT_EQ(rejected.size(), 1u);
	EXPECT_EQ(rejected[0]["status"], 401);
	auto refreshes = Refreshes(events);
	ASSERT_EQ(refreshes.size(), 1u);
	// The refresh sends the old refresh token in the body, carries no Authorization header, and
	// comes after the refusal in sequence order.
	EXPECT_EQ(refreshes[0]["body"], "{\"refresh_token\":\"" + old_refresh + "\"}");
	EXPECT_TRUE(refreshes[0]["authorization"].is_null());
	EXPECT_GT(refreshes[0]["seq"], rejected[0]["seq"]);

	const auto now = m.GetSettings();
	EXPECT_NE(now.access_token, old_token);
	EXPECT_NE(now.refresh_token, old_refresh);
	relmux::ServiceSettings stored;
	ASSERT_TRUE(relmux::LoadVault(&stored, session.vault_path, nullptr));
	EXPECT_EQ(stored.access_token, now.access_token);
	EXPECT_EQ(stored.refresh_token, now.refresh_token);
}

TEST_F(ManagerWorker, RefreshesWhenTheConnectionClosesWith401)
{
	ManagerSession session(cp, g_trace.Hook(FastTimings()));
	auto &m = session.manager;
	const std::string old_token = SignInAndConnect(cp, m);

	const size_t seen = cp.Events().size();
	// Here the open connection itself closes with 401, and the tokens are expired with it.
	cp.Post("/_test/close_receivers", {{"code", 401}, {"expire_tokens", true}});
	ASSERT_TRUE(cp.WaitFor([&](const json &ev) {
		auto answered = Select(ev, "refresh_answered");
		return !answered.empty() && !OpensWithToken(ev, answered.back()["access_token"]).empty();
	})) << cp.Events().dump();
	auto events = cp.Events(seen);
	auto closed = Select(events, "ws_closed", [](const json &e) { return e["role"] == "receiver"; });
	ASSERT_FALSE(closed.empty());
	// The refresh comes from the close code: before any new upgrade, and none was refused.
	auto refreshes = Refreshes(events);
	auto upgrades = Select(events, "ws_upgrade");
	ASSERT_EQ(refreshes.size(), 1u);
	ASSERT_FALSE(upgrades.empty());
	// The refresh precedes the first new upgrade, so it came from the close code and not from a
	// refused upgrade.
	EXPECT_LT(refreshes[0]["seq"], upgrades[0]["seq"]);
	EXPECT_TRUE(Select(events, "ws_rejected").empty());
	EXPECT_NE(m.GetSettings().access_token, old_token);
}

TEST_F(ManagerWorker, RefreshRefusedWith401ClearsTokensAndWaitsForSignIn)
{
	ManagerSession session(cp, g_trace.Hook(FastTimings()));
	auto &m = session.manager;
	SignInAndConnect(cp, m);

	// The fixture refuses refreshes with 401 from here on.
	ASSERT_TRUE(cp.Configure({{"refresh_status", 401}}).is_object());
	const size_t seen = cp.Events().size();
	const size_t mark = g_trace.Size();
	cp.Post("/_test/expire_access", json::object());
	cp.Post("/_test/close_receivers", {{"code", 1000}});
	ASSERT_TRUE(cp.WaitFor([](const json &ev) { return !Select(ev, "refresh_answered").empty(); }));
	// Five credential waits after the mark show the worker has stopped connecting and is idle
	// until sign-in.
	ASSERT_TRUE(g_trace.WaitFor("credentials", mark, 5));

	auto events = cp.Events(seen);
	EXPECT_EQ(Refreshes(events).size(), 1u) << "no retry after 401";
	EXPECT_EQ(Select(events, "ws_upgrade").size(), 1u) << "only the refused attempt";
	const auto now = m.GetSettings();
	EXPECT_TRUE(now.access_token.empty());
	EXPECT_TRUE(now.refresh_token.empty());
	// Tokens are dropped but the email stays, unlike a sign-out.
	EXPECT_EQ(now.email, "streamer@example.org") << "the identity stays";
	relmux::ServiceSettings stored;
	ASSERT_TRUE(relmux::LoadVault(&stored, session.vault_path, nullptr));
	EXPECT_TRUE(stored.refresh_token.empty());
	EXPECT_TRUE(stored.access_token.empty());

	// A new sign-in ends the wait and connects.
	ASSERT_TRUE(cp.Configure({{"refresh_status", 0}}).is_object());
	// Completes only if the new sign-in ends the credential wait and a connection opens.
	SignInAndConnect(cp, m);
}

TEST_F(ManagerWorker, SignOutRevokesClosesAndStaysDisconnected)
{
	ManagerSession session(cp, g_trace.Hook(FastTimings()));
	auto &m = session.manager;
	const std::string token = SignInAndConnect(cp, m);
	const auto signed_in = m.GetSettings();
	ASSERT_TRUE(m.IsConnected());

	const size_t seen = cp.Events().size();
	const size_t mark = g_trace.Size();
	m.SignOut();
	// Checked straight after SignOut returns, before the fixture has even logged the close.
	EXPECT_FALSE(m.IsConnected());

	ASSERT_TRUE(cp.WaitFor([&](const json &ev) {
		return !Select(ev, "ws_closed", [](const json &e) { return e["role"] == "receiver"; }).empty();
	}));
	auto logouts =
	    Select(cp.Events(seen), "http", [](const json &e) { return e["path"] == "/api/v1/auth/logout"; });
	ASSERT_EQ(logouts.size(), 1u);
	// Logout carries the refresh token in the body and the access token as a Bearer header.
	EXPECT_EQ(logouts[0]["body"], "{\"refresh_token\":\"" + signed_in.refresh_token + "\"}");
	EXPECT_EQ(logouts[0]["authorization"], "Bearer " + token);

	// The reconnect request finds no credentials: the worker waits and never connects.
	ASSERT_TRUE(g_trace.WaitFor("credentials", mark, 5));
	EXPECT_TRUE(Select(cp.Events(seen), "ws_upgrade").empty());
	const auto now = m.GetSettings();
	EXPECT_TRUE(now.access_token.empty());
	EXPECT_TRUE(now.refresh_token.empty());
	EXPECT_TRUE(now.email.empty());
	EXPECT_TRUE(now.display_name.empty());
	EXPECT_TRUE(now.google_sub.empty());
	// Sign-out clears identity and tokens but keeps the STUN list and device id.
	EXPECT_EQ(now.stun_urls, signed_in.stun_urls);
	EXPECT_EQ(now.device_id, signed_in.device_id);
	relmux::ServiceSettings stored;
	ASSERT_TRUE(relmux::LoadVault(&stored, session.vault_path, nullptr));
	EXPECT_TRUE(stored.refresh_token.empty());
	EXPECT_EQ(stored.stun_urls, signed_in.stun_urls);

	// Nothing left to revoke: a second sign-out sends nothing.
	const size_t seen2 = cp.Events().size();
	// With both tokens already empty, no HTTP request of any kind may follow.
	m.SignOut();
	EXPECT_TRUE(Select(cp.Events(seen2), "http").empty());
}

TEST_F(ManagerWorker, ShutdownIsPromptAndLeavesNoThread)
{
	enum class Phase { Connected, BackingOff, Connecting, Refreshing };
	struct Case {
		const char *name;
		Phase phase;
	};
	for (const Case &c : {Case{"connected", Phase::Connected}, Case{"backing off", Phase::BackingOff},
			      Case{"connecting", Phase::Connecting}, Case{"refreshing", Phase::Refreshing}}) {
		SCOPED_TRACE(c.name);
		// Resets the delay and status keys so each case starts from an accepting, undelayed
		// fixture.
		ASSERT_TRUE(cp.Configure({{"upgrade_status", 0}, {"upgrade_delay_ms", 0}, {"refresh_delay_ms", 0}})
				.is_object());
		// Thread count before the session, compared after it is destroyed to show no worker thread
		// outlived it.
		const int baseline = ThreadCount();
		// Product intervals: nothing here may wait them out.
		auto session = std::make_unique<ManagerSession>(cp, g_trace.Hook(relmux::WorkerTimings{}));
		auto &m = session->manager;
		SignInAndConnect(cp, m);
		const size_t seen = cp.Events().size();
		const size_t mark = g_trace.Size();
		switch (c.phase) {
		case Phase::Connected:
			break;
		case Phase::BackingOff:
			cp.Configure({{"upgrade_status", 503}});
			cp.Post("/_test/close_receivers", {{"code", 1000}});
			// Third backoff: 4 units at the product unit of 1 s.
			ASSERT_TRUE(g_trace.WaitFor("backoff", mark, 3)); // now in the 4 s wait
			break;
		case Phase::Connecting:
			// The upgrade is answered after 2 s; Connect cannot be interrupted, so Shutdown
			// returns once it has (the client's own set-up time-outs bound it).
			cp.Configure({{"upgrade_delay_ms", 2000}});
			cp.Post("/_test/close_receivers", {{"code", 1000}});
			ASSERT_TRUE(
			    cp.WaitFor([&](const json &) { return !Select(cp.Events(seen), "ws_upgrade").empty(); }));
			break;
		case Phase::Refreshing:
			cp.Configure({{"refresh_delay_ms", 3000}});
			cp.Post("/_test/expire_access", json::object());
			cp.Post("/_test/close_receivers", {{"code", 1000}});
			ASSERT_TRUE(cp.WaitFor([&](const json &) { return !Refreshes(cp.Events(seen)).empty(); }));
			break;
		}
		const auto started = std::chrono::steady_clock::now();
		// Destroying the session is what is timed; the bounds below depend on the phase it
		// interrupted.
		session.reset();
		const auto took = std::chrono::steady_clock::now() - started;
		if (c.phase == Phase::Refreshing) {
			// It waits for the refresh in flight, never longer than the refresh's own time-out.
			EXPECT_LT(took, 10s + 1s);
			EXPECT_FALSE(Select(cp.Events(seen), "refresh_answered").empty());
		} else if (c.phase == Phase::Connecting) {
			EXPECT_LT(took, 2s + 1s);
			EXPECT_EQ(Select(cp.Events(seen), "ws_upgrade").size(), 1u) << "no attempt after Shutdown";
		} else {
			EXPECT_LT(took, 1s);
		}
		EXPECT_FALSE(m.IsConnected());
		// Polls until the thread count drops back to the baseline, printing both numbers on
		// failure.
		EXPECT_TRUE(WaitThreadCount(baseline)) << ThreadCount() << " threads, " << baseline << " before";
	}
}

namespace {

// Reads the whole file as raw bytes; comparing two reads detects any rewrite of the vault, even
// one with equal content after loading.
std::string VaultBytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// What each refresh answer does to the tokens, the STUN list and the vault. The unanswered one
// is last: the stand-in still turns its tokens over once its delay has passed.
TEST_F(ManagerWorker, RefreshAnswersAndWhatTheyChange)
{
	ManagerSession session(cp, g_trace.Hook(FastTimings()));
	auto &m = session.manager;
	SignInAndConnect(cp, m);
	const std::vector<std::string> signed_in_stun = m.GetSettings().stun_urls;
	ASSERT_FALSE(signed_in_stun.empty());
	const std::vector<std::string> fresh_stun = {"stun:a.fixture.test:3478", "stun:b.fixture.test:3478"};

	struct Case {
		const char *name;
		json config;
		bool ok;
		std::string error; // when it fails
		std::vector<std::string> stun_after;
	} cases[] = {
	    {"empty STUN list", {{"refresh_stun_urls", json::array()}}, true, "", signed_in_stun},
	    {"STUN list without strings", {{"refresh_stun_urls", {1, nullptr}}}, true, "", signed_in_stun},
	    {"new STUN list", {{"refresh_stun_urls", fresh_stun}}, true, "", fresh_stun},
	    {"answered 500", {{"refresh_status", 500}}, false, "Refresh failed (500)", fresh_stun},
	    {"not answered", {{"refresh_delay_ms", 15000}}, false, "Refresh failed (0)", fresh_stun},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Clears the keys a previous case set, so each case sees only its own config.
		ASSERT_TRUE(cp.Configure({{"refresh_status", 0}, {"refresh_stun_urls", nullptr}, {"refresh_delay_ms", 0}})
				.is_object());
		ASSERT_TRUE(cp.Configure(c.config).is_object());
		const auto before = m.GetSettings();
		const std::string vault_before = VaultBytes(session.vault_path);
		std::string error = "untouched";
		EXPECT_EQ(m.RefreshToken(&error), c.ok);
		const auto after = m.GetSettings();
		// An empty list or one without strings keeps the old STUN list; failed cases keep whatever
		// the previous successful case left, so the order of cases matters.
		EXPECT_EQ(after.stun_urls, c.stun_after);
		if (!c.ok) {
			// Error text carries the status; the case named not answered expects 0 in it.
			EXPECT_EQ(error, c.error);
			EXPECT_EQ(after.access_token, before.access_token);
			EXPECT_EQ(after.refresh_token, before.refresh_token);
			// A failed refresh must not touch the vault file at all.
			EXPECT_TRUE(VaultBytes(session.vault_path) == vault_before) << "the vault was written";
			continue;
		}
		EXPECT_EQ(error, "untouched");
		EXPECT_NE(after.access_token, before.access_token);
		EXPECT_NE(after.refresh_token, before.refresh_token);
		relmux::ServiceSettings stored;
		ASSERT_TRUE(relmux::LoadVault(&stored, session.vault_path, nullptr));
		EXPECT_EQ(stored.refresh_token, after.refresh_token);
		EXPECT_EQ(stored.stun_urls, c.stun_after);
	}
}

// Sign-out revokes whatever token it has, and asks nothing without an address.
TEST_F(ManagerWorker, SignOutSendsOnlyWhatItHas)
{
	// authorization null with an address expects a request without that header; with no address no
	// request is expected, whatever the field holds.
	struct Case {
		const char *name;
		std::string access, refresh;
		bool with_url;
		json authorization; // of the request; absent: no request
		std::string body;
	} cases[] = {
	    {"access token only", "access-only", "", true, "Bearer access-only", "null"},
	    {"refresh token only", "", "refresh-only", true, nullptr, "{\"refresh_token\":\"refresh-only\"}"},
	    {"no address", "access", "refresh", false, json(), ""},
	};
	// Uses the singleton directly rather than a ManagerSession, so each case runs its own
	// Initialize and ends with Shutdown.
	auto &m = relmux::RelMuxServiceManager::Instance();
	int serial = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A refresh the worker may try meanwhile fails and keeps the tokens.
		ASSERT_TRUE(cp.Configure({{"refresh_status", 500}}).is_object());
		// A fresh vault path per case, numbered by `serial`, so no case reads a vault written by
		// another.
		const std::string path = ScratchDir() + "/sign-out-" + std::to_string(++serial) + "/secrets.dpapi";
		relmux::ServiceSettings s;
		s.access_token = c.access;
		s.refresh_token = c.refresh;
		ASSERT_TRUE(relmux::SaveVault(s, path, nullptr));
		// Timings are set before Initialize, which starts the worker with them.
		m.SetWorkerTimingsForTesting(FastTimings());
		m.Initialize(path);
		// SignOut and UpdateSettings must see the saved tokens, so the vault read has to finish
		// first.
		EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
		// An empty URL leaves the manager with no address to send the logout to.
		ASSERT_TRUE(m.UpdateSettings(c.with_url ? cp.Url() : "", s.desktop_google_client_id, "", "", "", 50000,
					     50100, false, nullptr));
		const size_t seen = cp.Events().size();
		m.SignOut();
		auto logouts =
		    Select(cp.Events(seen), "http", [](const json &e) { return e["path"] == "/api/v1/auth/logout"; });
		if (c.authorization.is_null() && !c.with_url) {
			EXPECT_TRUE(logouts.empty());
		} else {
			ASSERT_EQ(logouts.size(), 1u);
			EXPECT_EQ(logouts[0]["authorization"], c.authorization);
			EXPECT_EQ(logouts[0]["body"], c.body);
		}
		EXPECT_TRUE(m.GetSettings().access_token.empty());
		EXPECT_TRUE(m.GetSettings().refresh_token.empty());
		// Shuts the singleton down so the next case can initialize it again with its own vault.
		m.Shutdown();
	}
}
