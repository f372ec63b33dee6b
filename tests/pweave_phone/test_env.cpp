/*
 * Builds the test surroundings by running shell commands and spawning processes. Run executes
 * shell commands that create veth pairs. A coturn turnserver child is spawned with its output sent
 * to /dev/null, then polled with STUN Binding requests until it answers. A fake adb shell script
 * is written into a temporary directory that is put first on PATH. StunServerProcess and FakeAdb
 * each own a temporary directory that their destructors remove, and the server's destructor also
 * stops and reaps its child.
 */
#include "test_env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

extern char **environ;

namespace pweave_phone {

namespace fs = std::filesystem;

namespace {

std::string MakeTempDir(const char *stem)
{
	// mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer; on failure
	// the result is an empty string.
	std::string templ = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
	char *made = mkdtemp(templ.data());
	return made ? std::string(made) : std::string();
}

} // namespace

bool Run(const std::string &command)
{
	int rc = std::system(command.c_str());
	// -1 means no shell could be started, and a command killed by a signal fails the WIFEXITED
	// test.
	return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool AddVeth(const std::string &name, const std::vector<std::string> &addresses)
{
	// The peer is the name plus "p", so "v0" pairs with "v0p".
	if (!Run("ip link add " + name + " type veth peer name " + name + "p"))
		return false;
	for (const auto &a : addresses) {
		// A colon marks an IPv6 address; nodad skips the tentative state, so the address can be
		// bound at once.
		bool v6 = a.find(':') != std::string::npos;
		if (!Run("ip addr add " + a + " dev " + name + (v6 ? " nodad" : "")))
			return false;
	}
	return Run("ip link set " + name + "p up") && Run("ip link set " + name + " up");
}

bool StunAnswers(uint16_t port, int timeout_ms)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	// STUN header: Binding request type, zero attribute length, the magic cookie, then a 12-byte
	// transaction id.
	uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
	pollfd p{fd, POLLIN, 0};
	// Any readable datagram counts as an answer; its contents are not checked.
	bool ok = poll(&p, 1, timeout_ms) > 0;
	close(fd);
	return ok;
}

StunServerProcess::~StunServerProcess()
{
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		int status = 0;
		waitpid(pid_, &status, 0);
	}
	if (!dir_.empty()) {
		std::error_code ec;
		fs::remove_all(dir_, ec);
	}
}

bool StunServerProcess::Start()
{
	dir_ = MakeTempDir("norvane-stun");
	std::random_device rd;
	// Gives a port from 20000 to 49999.
	port_ = uint16_t(20000 + rd() % 30000);
	std::string port = std::to_string(port_);
	std::string log = dir_ + "/turn.log";
	std::string pidfile = dir_ + "/turn.pid";
	std::vector<std::string> args = {"turnserver",
					 "-n",
					 "--stun-only",
					 "--no-cli",
					 "--no-tls",
					 "--no-dtls",
					 "--no-rfc5780",
					 "--listening-ip",
					 "127.0.0.1",
					 "--listening-port",
					 port,
					 "--log-file",
					 log,
					 "--simple-log",
					 "--no-stdout-log",
					 "--pidfile",
					 pidfile};
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	// It complains on standard error about protocols the namespace lacks (SCTP); not our business.
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	int rc = posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0) {
		pid_ = -1;
		return false;
	}
	// Up to 100 polls of 100 ms each, about ten seconds in all; if the child has already exited,
	// the WNOHANG wait reaps it and the loop gives up early.
	for (int i = 0; i < 100; ++i) {
		if (StunAnswers(port_, 100))
			return true;
		int status = 0;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			return false;
		}
	}
	// On time-out pid_ stays set, so the destructor still kills the server.
	return false;
}

FakeAdb::FakeAdb()
{
	dir_ = MakeTempDir("norvane-adb");
	log_ = dir_ + "/adb.log";
	{
		std::ofstream script(dir_ + "/adb");
		// Each run appends all its arguments as one line to the single-quoted log path.
		script << "#!/bin/sh\necho \"$*\" >> '" << log_ << "'\n";
	}
	fs::permissions(dir_ + "/adb", fs::perms::owner_all);
	const char *path = std::getenv("PATH");
	old_path_ = path ? path : "";
	// Prepended so this script shadows any other adb on PATH.
	setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
	unsetenv("ANDROID_HOME");
}

FakeAdb::~FakeAdb()
{
	setenv("PATH", old_path_.c_str(), 1);
	std::error_code ec;
	fs::remove_all(dir_, ec);
}

std::vector<std::string> FakeAdb::Lines() const
{
	std::vector<std::string> out;
	std::ifstream in(log_);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

bool FakeAdb::WaitForLines(size_t n, int timeout_ms) const
{
	// Checks every 10 ms and rereads the whole log each time; a timeout of 0 still checks once.
	for (int waited = 0; waited <= timeout_ms; waited += 10) {
		if (Lines().size() >= n)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

std::vector<int> OpenFds()
{
	std::vector<int> out;
	for (const auto &e : fs::directory_iterator("/proc/self/fd"))
		out.push_back(std::stoi(e.path().filename().string()));
	std::sort(out.begin(), out.end());
	return out;
}

std::vector<std::string> ThreadNames()
{
	std::vector<std::string> out;
	for (const auto &e : fs::directory_iterator("/proc/self/task")) {
		// comm holds the kernel's thread name, at most 15 characters.
		std::ifstream in(e.path() / "comm");
		std::string name;
		std::getline(in, name);
		out.push_back(name);
	}
	return out;
}

} // namespace pweave_phone
