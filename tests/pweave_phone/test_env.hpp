#pragma once

// Surroundings for the receiver's tests: a STUN server on loopback, a fake adb first on PATH
// and veth interfaces. Everything here is meant to run inside a private network namespace.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pweave_phone {

// coturn's turnserver answering STUN only, on 127.0.0.1 and a random port.
class StunServerProcess {
public:
	StunServerProcess() = default;
	~StunServerProcess();
	// Starts it and waits (bounded) until it answers a Binding request.
	bool Start();
	uint16_t port() const { return port_; }

private:
	pid_t pid_ = -1;
	uint16_t port_ = 0;
	std::string dir_;
};

// Sends one Binding request to 127.0.0.1:port and waits up to timeout_ms for any answer.
bool StunAnswers(uint16_t port, int timeout_ms);

// An "adb" script first on PATH that appends its arguments as one line to log_path().
class FakeAdb {
public:
	FakeAdb();
	~FakeAdb();
	const std::string &log_path() const { return log_; }
	// Lines logged so far.
	std::vector<std::string> Lines() const;
	// Waits up to timeout_ms for at least n lines.
	bool WaitForLines(size_t n, int timeout_ms) const;

private:
	std::string dir_;
	std::string log_;
	std::string old_path_;
};

// Runs a fixed command line through the shell; true when it exits 0.
bool Run(const std::string &command);

// Creates a veth pair "name" / "name" + "p", both up, and adds the given addresses
// ("10.1.2.3/24", "2001:db8::1/64"; IPv6 ones without duplicate address detection) to "name".
bool AddVeth(const std::string &name, const std::vector<std::string> &addresses);

// Open file descriptors of this process.
std::vector<int> OpenFds();
// Names of this process's threads.
std::vector<std::string> ThreadNames();

} // namespace pweave_phone
