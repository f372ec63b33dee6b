/*
 * Hands one line to the caller's callback; without a callback it is dropped.
 */
#include "runtime_log.hpp"

namespace relmux {

void Log(relmux_log_fn fn, void *user_data, LogLevel level, const char *message)
{
	if (fn)
		fn(user_data, level, message);
}

} // namespace relmux
