#pragma once

#include <string>

namespace platform {

enum class LogLevel { Error, Warning, Info };

// Where the connection services write their few log lines: the module points this at the OBS
// log; until then (and in tests that set none) lines go to standard error.
using LogSink = void (*)(LogLevel level, const char *message);
void SetLogSink(LogSink sink);
void Log(LogLevel level, const std::string &message);

} // namespace platform
