#pragma once

#include <pthread.h>

namespace platform {

// Names the calling thread as the kernel shows it (at most 15 characters are kept).
void SetCurrentThreadName(const char *name);
// The same for another thread of this process.
void SetThreadName(pthread_t thread, const char *name);

} // namespace platform
