#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace norvane_test {

// Starts tests/control_plane/control_plane.py on a free loopback port for the life of the object
// and talks to its /_test/* steering endpoints. The process is stopped (SIGTERM, then SIGKILL
// after a bounded wait) by the destructor; it also exits on its own when this process dies.
class ControlPlaneFixture {
public:
	ControlPlaneFixture();
	~ControlPlaneFixture();
	ControlPlaneFixture(const ControlPlaneFixture &) = delete;
	ControlPlaneFixture &operator=(const ControlPlaneFixture &) = delete;

	bool ok() const { return port_ != 0; }
	int port() const { return port_; }
	std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

	// Steering. Each returns the parsed JSON answer (null when the request failed).
	nlohmann::json Configure(const nlohmann::json &config) { return Post("/_test/config", config); }
	nlohmann::json Events(size_t since = 0);
	nlohmann::json Post(const std::string &path, const nlohmann::json &body);
	nlohmann::json Get(const std::string &path);

	// Polls the event log every 20 ms until `done(events)` holds or `timeout` passes.
	bool WaitFor(const std::function<bool(const nlohmann::json &events)> &done,
		     std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
	pid_t pid_ = -1;
	int stdin_fd_ = -1;
	int port_ = 0;
};

// A blocking HTTP/1.0 exchange with a loopback server; returns the status (0 on failure) and body.
int LoopbackHttp(int port, const std::string &method, const std::string &target, const std::string &body,
		 std::string *response_body);

// Events of one kind, optionally further filtered.
nlohmann::json Select(const nlohmann::json &events, const std::string &kind,
		      const std::function<bool(const nlohmann::json &)> &keep = nullptr);

// The tests' source folder (NORVANE_SOURCE_DIR, set by CTest).
std::string SourceDir();

} // namespace norvane_test
