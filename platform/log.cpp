/*
 * Sends log lines to a sink set at run time, or else to standard error with a level tag; the
 * atomic lets SetLogSink and Log run on different threads.
 */
#include "platform/log.hpp"

#include <atomic>
#include <cstdio>

namespace platform {

namespace {

std::atomic<LogSink> g_sink{nullptr};

} // namespace

void SetLogSink(LogSink sink)
{
	g_sink = sink;
}

void Log(LogLevel level, const std::string &message)
{
	if (LogSink sink = g_sink.load()) {
		sink(level, message.c_str());
		return;
	}
	const char *tag = level == LogLevel::Error ? "error" : level == LogLevel::Warning ? "warning" : "info";
	std::fprintf(stderr, "[norvane-cam] %s: %s\n", tag, message.c_str());
}

} // namespace platform
