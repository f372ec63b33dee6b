#pragma once

#include "fixture_client.hpp"
#include "services/signaling/service_manager.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace norvane_test {

// One scratch folder per test process; the environment points the vault, the key file and the
// browser stand-in into it. Call from main before any thread starts.
void PrepareProcess();
std::string ScratchDir();

// The browser stand-in (`xdg-open` first on PATH) and what it saw.
void PointBrowserAt(const ControlPlaneFixture &fixture);
void ClearBrowserVisits();
std::vector<nlohmann::json> BrowserVisits();
bool WaitBrowserVisit(nlohmann::json *visit, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Threads of this process (entries of /proc/self/task).
int ThreadCount();
// Waits until the process has at most `count` threads (detached helpers finishing).
bool WaitThreadCount(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Short waits for the worker: credentials 100 ms, keep-alive 300 ms, back-off step 100 ms.
relmux::WorkerTimings FastTimings();

// Initialises the manager on a fresh vault in its own folder, points it at the fixture and
// shuts it down at the end of the scope.
class ManagerSession {
public:
	ManagerSession(const ControlPlaneFixture &fixture, const relmux::WorkerTimings &timings);
	~ManagerSession();
	std::string vault_path;
	relmux::RelMuxServiceManager &manager;
};

// Signs in through the browser stand-in; true when the manager reports success.
bool SignInThroughBrowser(relmux::RelMuxServiceManager &manager, std::string *error = nullptr);

// Signs in and waits until the worker holds a settled connection with the new token; returns
// that token. Failures are reported to the running test.
std::string SignInAndConnect(ControlPlaneFixture &fixture, relmux::RelMuxServiceManager &manager);

} // namespace norvane_test
