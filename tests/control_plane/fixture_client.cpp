/*
 * Runs the Python control-plane server as a child process and talks to it over loopback HTTP. The
 * constructor spawns python3 with stdin and stdout on pipes and learns the port from the child's
 * first line. The write end of the child's stdin stays open for the life of the object, and the
 * destructor closes it before signalling the child. Post and Get go through LoopbackHttp and parse
 * the body as JSON. Events and WaitFor poll the server's event log, and Select filters the events
 * it returns.
 */
#include "fixture_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char **environ;

namespace norvane_test {

namespace {

// Polls waitpid without blocking every 20 ms. ECHILD means the child is already reaped, which also
// counts as exited.
bool WaitExit(pid_t pid, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < deadline) {
		int status = 0;
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid || (r < 0 && errno == ECHILD))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

} // namespace

std::string SourceDir()
{
	const char *dir = std::getenv("NORVANE_SOURCE_DIR");
	return dir ? dir : ".";
}

ControlPlaneFixture::ControlPlaneFixture()
{
	int in_pipe[2], out_pipe[2];
	// O_CLOEXEC keeps the pipe ends out of the child. The dup2 actions below give it only fds 0
	// and 1, because dup2 clears close-on-exec on the new descriptor.
	if (pipe2(in_pipe, O_CLOEXEC) != 0)
		return;
	if (pipe2(out_pipe, O_CLOEXEC) != 0) {
		close(in_pipe[0]);
		close(in_pipe[1]);
		return;
	}
	std::string script = SourceDir() + "/tests/control_plane/control_plane.py";
	std::vector<char *> argv = {const_cast<char *>("/usr/bin/python3"), script.data(), nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
	posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
	int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	// The parent closes the child's ends. When the child exits, the read end then sees EOF, and
	// read returns 0.
	close(in_pipe[0]);
	close(out_pipe[1]);
	stdin_fd_ = in_pipe[1];
	// If the spawn fails, port_ stays 0, so ok() reports the failure.
	if (rc != 0) {
		pid_ = -1;
		close(out_pipe[0]);
		return;
	}
	// The first line is "PORT <n>"; wait for it at most 20 s.
	std::string line;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
		pollfd p{out_pipe[0], POLLIN, 0};
		// Waits in 100 ms slices, so the 20 s deadline is checked even when the child writes
		// nothing.
		if (poll(&p, 1, 100) <= 0)
			continue;
		char buf[128];
		ssize_t n = read(out_pipe[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		line.append(buf, static_cast<size_t>(n));
	}
	close(out_pipe[0]);
	// "PORT 43121\n" gives 43121. Any other first line leaves port_ at 0.
	if (line.rfind("PORT ", 0) == 0)
		port_ = std::atoi(line.c_str() + 5);
}

ControlPlaneFixture::~ControlPlaneFixture()
{
	// Closing stdin first lets the child see EOF before SIGTERM arrives.
	if (stdin_fd_ >= 0)
		close(stdin_fd_);
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		if (!WaitExit(pid_, std::chrono::seconds(5))) {
			kill(pid_, SIGKILL);
			WaitExit(pid_, std::chrono::seconds(5));
		}
	}
}

namespace {

// A failed exchange says where and why on stderr: a test only sees "no answer" otherwise.
int Failed(int fd, const std::string &method, const std::string &target, const char *stage, size_t received = 0)
{
	// errno is saved first, because fprintf may change it. Returning 0 lets callers pass it on as
	// the status for "no answer".
	const int error = errno;
	std::fprintf(stderr, "LoopbackHttp %s %s: %s failed (%s), %zu bytes received\n", method.c_str(),
		     target.c_str(), stage, error ? std::strerror(error) : "no error", received);
	if (fd >= 0)
		close(fd);
	return 0;
}

} // namespace

int LoopbackHttp(int port, const std::string &method, const std::string &target, const std::string &body,
		 std::string *response_body)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return Failed(fd, method, target, "socket");
	// The 10 s send and receive time-outs keep a stalled server from hanging the test.
	timeval tv{10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
		return Failed(fd, method, target, "connect");
	// HTTP/1.0 with Connection: close makes the server close the connection after its answer,
	// which is how the receive loop knows the answer is complete. The content headers are sent
	// only with a body.
	std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
	if (!body.empty())
		req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
	req += "\r\n" + body;
	size_t off = 0;
	while (off < req.size()) {
		// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
		ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
		// With a time-out set, a signal ends a blocking send or recv with EINTR even under
		// SA_RESTART: that is no failure of the exchange.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return Failed(fd, method, target, "send");
		off += static_cast<size_t>(n);
	}
	std::string resp;
	char buf[4096];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return Failed(fd, method, target, "recv", resp.size());
		if (n == 0)
			break;
		resp.append(buf, static_cast<size_t>(n));
	}
	if (resp.rfind("HTTP/", 0) != 0) {
		errno = 0;
		return Failed(fd, method, target, "answer without a status line", resp.size());
	}
	close(fd);
	// The status is the number after the first space: "HTTP/1.0 200 OK" gives 200.
	int status = std::atoi(resp.c_str() + resp.find(' ') + 1);
	auto split = resp.find("\r\n\r\n");
	if (response_body)
		*response_body = split == std::string::npos ? std::string() : resp.substr(split + 4);
	return status;
}

nlohmann::json ControlPlaneFixture::Post(const std::string &path, const nlohmann::json &body)
{
	std::string out;
	// Any status other than 200 gives null. A body that is not valid JSON gives nlohmann's
	// discarded value, not an exception.
	if (LoopbackHttp(port_, "POST", path, body.dump(), &out) != 200)
		return nullptr;
	return nlohmann::json::parse(out, nullptr, false);
}

nlohmann::json ControlPlaneFixture::Get(const std::string &path)
{
	std::string out;
	if (LoopbackHttp(port_, "GET", path, "", &out) != 200)
		return nullptr;
	return nlohmann::json::parse(out, nullptr, false);
}

nlohmann::json ControlPlaneFixture::Events(size_t since)
{
	auto answer = Get("/_test/events?since=" + std::to_string(since));
	// A failed or non-object answer gives an empty array, so callers can always iterate.
	if (!answer.is_object())
		return nlohmann::json::array();
	return answer["events"];
}

bool ControlPlaneFixture::WaitFor(const std::function<bool(const nlohmann::json &)> &done,
				  std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		// The whole log is fetched each time. done is checked before the deadline, so even a zero
		// timeout polls once.
		if (done(Events()))
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

nlohmann::json Select(const nlohmann::json &events, const std::string &kind,
		      const std::function<bool(const nlohmann::json &)> &keep)
{
	nlohmann::json out = nlohmann::json::array();
	for (const auto &e : events) {
		// Events without a kind count as kind "". A null keep keeps every event of the kind.
		if (e.value("kind", "") == kind && (!keep || keep(e)))
			out.push_back(e);
	}
	return out;
}

} // namespace norvane_test
