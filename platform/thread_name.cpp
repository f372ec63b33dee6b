/*
 * Names a thread, cut to 15 bytes plus the terminator, since pthread_setname_np on Linux accepts
 * no longer names.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace platform {

void SetCurrentThreadName(const char *name)
{
	SetThreadName(pthread_self(), name);
}

void SetThreadName(pthread_t thread, const char *name)
{
	char shortened[16] = {};
	std::strncpy(shortened, name, sizeof(shortened) - 1);
	pthread_setname_np(thread, shortened);
}

} // namespace platform
