#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts argv[0] (looked up on PATH when it has no slash) with the given arguments, never
// through a shell, with standard input and output on /dev/null. Does not wait: the child is
// reaped by a detached thread. Returns false when the program could not be started.
bool SpawnDetached(const std::vector<std::string> &argv);

} // namespace platform
