/*
 * Starts a program from an argument vector without a shell, with its standard streams pointed at
 * /dev/null, and reaps it on a detached thread so the caller never waits for it.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;

namespace platform {

bool SpawnDetached(const std::vector<std::string> &argv)
{
	if (argv.empty() || argv[0].empty())
		return false;
	std::vector<char *> args;
	args.reserve(argv.size() + 1);
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	pid_t pid = -1;
	// posix_spawnp searches PATH for argv[0]; a nonzero rc means the spawn failed, and the caller
	// gets false.
	int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		return false;
	try {
		std::thread([pid] {
			int status = 0;
			// Retries only on EINTR; collecting the exit status keeps the finished child from
			// lingering as a zombie.
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
			}
		}).detach();
	} catch (const std::system_error &) {
		// The child still runs; without a reaper it stays a zombie until we exit.
	}
	return true;
}

} // namespace platform
