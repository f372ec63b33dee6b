#pragma once

#include "norvane_cam_webrtc.h"

namespace relmux {

enum LogLevel : int32_t {
	kLogInfo = 1,
	kLogWarning = 2,
	kLogError = 3,
};

// Sends one line through the caller's log callback, on the calling thread.
void Log(relmux_log_fn fn, void *user_data, LogLevel level, const char *message);

} // namespace relmux
