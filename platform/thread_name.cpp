#include "platform/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace platform {

void SetCurrentThreadName(const char *name)
{
	char shortened[16] = {};
	std::strncpy(shortened, name, sizeof(shortened) - 1);
	pthread_setname_np(pthread_self(), shortened);
}

} // namespace platform
