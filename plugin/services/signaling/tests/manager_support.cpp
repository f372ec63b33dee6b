/*
 * Test helpers for the service-manager tests. PrepareProcess must run once per process before the
 * rest, since every helper works inside the scratch folder it creates and the environment it sets.
 * A test xdg-open script linked into bin is put ahead on PATH; PointBrowserAt writes into the
 * browser folder the fixture URL and expected origin, and files named visit-*.json in that folder
 * are read back as browser visits. ManagerSession readies the singleton manager with a fresh vault
 * for each test and shuts it down on destruction; SignInAndConnect then signs in and waits for a
 * settled receiver connection.
 */
#include "manager_support.hpp"

#include "services/settings/vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

namespace norvane_test {

namespace {

// Empty until PrepareProcess sets it.
std::string g_scratch;
// Gives each ManagerSession its own vault folder.
int g_vault_serial = 0;

std::string BrowserDir()
{
	return g_scratch + "/browser";
}

} // namespace

void PrepareProcess()
{
	// mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
	char pattern[] = "/tmp/norvane-manager-XXXXXX";
	g_scratch = mkdtemp(pattern);
	fs::create_directories(g_scratch + "/bin");
	fs::create_directories(BrowserDir());
	fs::create_symlink(SourceDir() + "/tests/control_plane/xdg-open", g_scratch + "/bin/xdg-open");
	const char *path = std::getenv("PATH");
	// Falls back to /usr/bin:/bin when PATH is unset.
	std::string new_path = g_scratch + "/bin:" + (path ? path : "/usr/bin:/bin");
	setenv("PATH", new_path.c_str(), 1);
	setenv("NORVANE_TEST_BROWSER_DIR", BrowserDir().c_str(), 1);
	setenv("XDG_CONFIG_HOME", (g_scratch + "/config").c_str(), 1);
	// No desktop keyring in tests: the vault keeps its key in a file in the scratch folder.
	unsetenv("DBUS_SESSION_BUS_ADDRESS");
	// Clears proxy variables so that clients honouring them reach the local fixture directly.
	for (const char *proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
		unsetenv(proxy);
	// The error_code overload keeps a failed removal from throwing during exit.
	std::atexit([] {
		std::error_code ec;
		fs::remove_all(g_scratch, ec);
	});
}

std::string ScratchDir()
{
	return g_scratch;
}

void PointBrowserAt(const ControlPlaneFixture &fixture)
{
	// Each temporary stream closes at the end of its statement, so the file is complete before the
	// next line runs.
	std::ofstream(BrowserDir() + "/auth_server") << fixture.Url();
	std::ofstream(BrowserDir() + "/expected_origin") << NORVANE_TEST_AUTH_ORIGIN;
}

void ClearBrowserVisits()
{
	for (const auto &entry : fs::directory_iterator(BrowserDir())) {
		// rfind with position 0 is a prefix test.
		if (entry.path().filename().string().rfind("visit-", 0) == 0)
			fs::remove(entry.path());
	}
}

std::vector<nlohmann::json> BrowserVisits()
{
	std::vector<nlohmann::json> visits;
	for (const auto &entry : fs::directory_iterator(BrowserDir())) {
		auto name = entry.path().filename().string();
		if (name.rfind("visit-", 0) == 0 && entry.path().extension() == ".json") {
			std::ifstream in(entry.path());
			// Parsing without exceptions turns an unreadable file into a discarded value instead
			// of a throw.
			visits.push_back(nlohmann::json::parse(in, nullptr, false));
		}
	}
	return visits;
}

// Polls every 20 ms and returns the first visit in directory order; visit is left untouched on
// timeout.
bool WaitBrowserVisit(nlohmann::json *visit, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		auto visits = BrowserVisits();
		if (!visits.empty()) {
			*visit = visits.front();
			return true;
		}
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

// Linux only: /proc/self/task holds one entry per thread of this process.
int ThreadCount()
{
	int n = 0;
	for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/task"))
		++n;
	return n;
}

// Returns true at once when the count is already at or below the target.
bool WaitThreadCount(int count, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (ThreadCount() > count) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

relmux::WorkerTimings FastTimings()
{
	relmux::WorkerTimings t;
	t.credential_wait = std::chrono::milliseconds(100);
	t.keepalive_interval = std::chrono::milliseconds(300);
	t.backoff_unit = std::chrono::milliseconds(100);
	return t;
}

ManagerSession::ManagerSession(const ControlPlaneFixture &fixture, const relmux::WorkerTimings &timings)
    : manager(relmux::RelMuxServiceManager::Instance())
{
	// Example: the second session in a process uses vault-2/secrets.dpapi.
	vault_path = g_scratch + "/vault-" + std::to_string(++g_vault_serial) + "/secrets.dpapi";
	// A vault of defaults, so the load replaces whatever an earlier test left in memory.
	relmux::SaveVault(relmux::ServiceSettings{}, vault_path, nullptr);
	manager.SetWorkerTimingsForTesting(timings);
	manager.Initialize(vault_path);
	// EXPECT rather than ASSERT, so setup goes on after a timeout and the test reports the
	// failure.
	EXPECT_TRUE(manager.WaitForVaultRead(std::chrono::seconds(20)));
	auto s = manager.GetSettings();
	// Points the service at the fixture, keeping the stored client id and UDP port range, with
	// empty strings for the three other text fields.
	manager.UpdateSettings(fixture.Url(), s.desktop_google_client_id, "", "", "", s.udp_port_min, s.udp_port_max,
			       false, nullptr);
	PointBrowserAt(fixture);
	ClearBrowserVisits();
}

ManagerSession::~ManagerSession()
{
	manager.Shutdown();
}

bool SignInThroughBrowser(relmux::RelMuxServiceManager &manager, std::string *error)
{
	// Removing old visits keeps a later WaitBrowserVisit from returning a visit left by an earlier
	// sign-in.
	ClearBrowserVisits();
	return manager.SignIn(error);
}

std::string SignInAndConnect(ControlPlaneFixture &fixture, relmux::RelMuxServiceManager &manager)
{
	std::string error;
	EXPECT_TRUE(SignInThroughBrowser(manager, &error)) << error;
	const std::string token = manager.GetSettings().access_token;
	// A pass that already copied the new tokens may still meet the sign-in's reconnect request;
	// it then closes and connects once more at once. The connection counts as settled when the
	// latest one carries the token, is open, and nothing has opened or closed for 500 ms.
	size_t changes = 0;
	auto quiet_since = std::chrono::steady_clock::now();
	EXPECT_TRUE(fixture.WaitFor([&](const nlohmann::json &ev) {
		const auto now = std::chrono::steady_clock::now();
		auto receiver = [](const nlohmann::json &e) { return e.value("role", "") == "receiver"; };
		const auto opens = Select(ev, "ws_open", receiver);
		const auto closes = Select(ev, "ws_closed", receiver);
		// Counts upgrades and closes; any change in the count restarts the 500 ms quiet period.
		const size_t n = Select(ev, "ws_upgrade", receiver).size() + closes.size();
		if (n != changes) {
			changes = n;
			quiet_since = now;
		}
		// Example: open at seq 3, close at seq 4, open at seq 6 with the token: the last close
		// precedes the last open, so the connection counts as open and must then stay quiet for
		// 500 ms.
		const bool open = !opens.empty() && opens.back().value("token", "") == token &&
				  (closes.empty() || closes.back()["seq"] < opens.back()["seq"]);
		return open && now - quiet_since >= std::chrono::milliseconds(500);
	}));
	return token;
}

} // namespace norvane_test
