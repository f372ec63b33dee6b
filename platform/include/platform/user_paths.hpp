#pragma once

#include <string>

namespace platform {

// The user's roaming settings folder: $XDG_CONFIG_HOME, else $HOME/.config, else ".".
std::string RoamingConfigDir();

// Creates the folder and every missing ancestor, new ones with mode 0700 (only the user may
// enter). Existing folders keep their mode. False with errno's value in *err on failure.
bool MakePrivateDirs(const std::string &path, int *err = nullptr);

// Flushes a folder's entries (a rename inside it) to the disk.
bool SyncDir(const std::string &path);

} // namespace platform
