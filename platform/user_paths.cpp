/*
 * Finds the per-user configuration directory from the environment, creates directory paths with
 * owner-only permissions, and flushes a directory's entries to disk.
 */
#include "platform/user_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string RoamingConfigDir()
{
	if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
		return xdg;
	if (const char *home = std::getenv("HOME"); home && *home)
		return std::string(home) + "/.config";
	// With neither variable set, it falls back to the current directory.
	return ".";
}

bool MakePrivateDirs(const std::string &path, int *err)
{
	if (path.empty())
		return true;
	// Walk down from the root, making each missing component.
	for (size_t pos = 1; pos <= path.size(); ++pos) {
		if (pos != path.size() && path[pos] != '/')
			continue;
		std::string part = path.substr(0, pos);
		// For "/a//b" the prefix "/a/" is skipped, and pos starting at 1 skips the root, so only
		// "/a" and "/a//b" reach mkdir.
		if (part.empty() || part.back() == '/')
			continue;
		// EEXIST is accepted even for an existing file, and existing directories keep their modes;
		// the stat after the loop rejects a non-directory with ENOTDIR.
		if (mkdir(part.c_str(), 0700) == 0 || errno == EEXIST)
			continue;
		if (err)
			*err = errno;
		return false;
	}
	struct stat st;
	if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		if (err)
			*err = ENOTDIR;
		return false;
	}
	return true;
}

bool SyncDir(const std::string &path)
{
	int fd = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = fsync(fd) == 0;
	close(fd);
	return ok;
}

} // namespace platform
