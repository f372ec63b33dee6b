/*
 * Runs the phone driver script under node as a child, optionally through the namespace script, and
 * exchanges newline-separated JSON with it over two pipes. A reader thread started in the
 * constructor parses the child's output, hands "candidate" events to the registered callback and
 * queues the rest for WaitFor, sharing mutex_ and cv_ with callers. The destructor asks the child
 * to quit, reaps or kills it, then joins the reader.
 */
#include "phone_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char **environ;

PhoneProcess::PhoneProcess(bool own_network)
{
	const char *source = std::getenv("NORVANE_SOURCE_DIR");
	const std::string root = source ? source : ".";
	const std::string script = root + "/tests/phone/phone_driver.mjs";
	int in[2], out[2];
	// O_CLOEXEC keeps the parent's ends out of the child; the dup2 copies onto 0 and 1 do not
	// carry the flag. If a pipe fails, pid_ stays -1 and no reader starts.
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		return;
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, in[0], 0);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	// The namespace script execs node in place, so pid_ is the phone's own process.
	const std::string in_netns = root + "/scripts/in-netns.sh";
	std::vector<char *> argv = {const_cast<char *>("node"), const_cast<char *>(script.c_str()), nullptr};
	if (own_network)
		argv.insert(argv.begin(), const_cast<char *>(in_netns.c_str()));
	if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
		pid_ = -1;
	posix_spawn_file_actions_destroy(&actions);
	// The child's ends are closed here so the reader sees end of file once the child exits. This
	// runs even after a failed spawn, where pid_ of -1 makes Ready return false.
	close(in[0]);
	close(out[1]);
	to_child_ = in[1];
	from_child_ = out[0];
	reader_ = std::thread([this] { ReadLoop(); });
}

PhoneProcess::~PhoneProcess()
{
	if (to_child_ >= 0) {
		Send(Json{{"type", "quit"}});
		close(to_child_);
	}
	if (pid_ > 0) {
		// Bounded wait for a clean exit, then force it.
		int status = 0;
		bool exited = false;
		for (int i = 0; i < 100 && !exited; ++i) {
			exited = waitpid(pid_, &status, WNOHANG) == pid_;
			if (!exited)
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		if (!exited) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
		}
	}
	// Joined only after the child is gone, since the reader blocks in read until the child's write
	// end closes.
	if (reader_.joinable())
		reader_.join();
	if (from_child_ >= 0)
		close(from_child_);
}

void PhoneProcess::ReadLoop()
{
	std::string buffer;
	char chunk[65536];
	for (;;) {
		const ssize_t n = read(from_child_, chunk, sizeof(chunk));
		if (n <= 0)
			break;
		buffer.append(chunk, static_cast<size_t>(n));
		size_t nl;
		// A partial last line stays in buffer until the rest arrives; unparsable lines and lines
		// without "type" are dropped.
		while ((nl = buffer.find('\n')) != std::string::npos) {
			const std::string line = buffer.substr(0, nl);
			buffer.erase(0, nl + 1);
			Json event = Json::parse(line, nullptr, false);
			if (event.is_discarded() || !event.contains("type"))
				continue;
			if (std::getenv("NORVANE_PHONE_TRACE"))
				std::fprintf(stderr, "PHONE %s\n", line.substr(0, 300).c_str());
			std::function<void(const Json &)> fn;
			{
				std::lock_guard<std::mutex> lock(mutex_);
				if (event["type"] == "candidate")
					fn = on_candidate_;
				if (!fn) {
					events_.push_back(std::move(event));
					cv_.notify_all();
					continue;
				}
			}
			// Runs without mutex_ held, on the reader thread.
			fn(event);
		}
	}
	std::lock_guard<std::mutex> lock(mutex_);
	// eof_ ends every wait, so WaitFor then returns nothing unless a matching event is already
	// queued.
	eof_ = true;
	cv_.notify_all();
}

bool PhoneProcess::Ready(int timeout_ms)
{
	return pid_ > 0 && WaitFor("ready", timeout_ms).has_value();
}

void PhoneProcess::Send(const Json &command)
{
	const std::string line = command.dump() + "\n";
	size_t done = 0;
	while (done < line.size()) {
		const ssize_t n = write(to_child_, line.data() + done, line.size() - done);
		if (n <= 0)
			return;
		done += static_cast<size_t>(n);
	}
}

std::optional<PhoneProcess::Json> PhoneProcess::WaitFor(const std::string &type, int timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	std::optional<Json> found;
	// Takes the oldest event of that type; events of other types stay queued for later calls.
	cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
		for (auto it = events_.begin(); it != events_.end(); ++it) {
			if ((*it)["type"] == type) {
				found = std::move(*it);
				events_.erase(it);
				return true;
			}
		}
		return eof_;
	});
	return found;
}

void PhoneProcess::OnCandidate(std::function<void(const Json &)> fn)
{
	std::lock_guard<std::mutex> lock(mutex_);
	on_candidate_ = std::move(fn);
}

void PhoneProcess::Clear()
{
	std::lock_guard<std::mutex> lock(mutex_);
	events_.clear();
}
