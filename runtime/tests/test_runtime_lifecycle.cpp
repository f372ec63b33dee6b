/*
 * Tests the runtime's C lifecycle API: creation with and without a log callback, the single log
 * line creation emits, the named threads it starts and stops, and argument checks on peer
 * creation. Threads are read from /proc/self/task, where each thread's comm file gives its kernel
 * name, so a test can count threads by name or in total. LogSink gathers log lines under a mutex,
 * so the callback can append from any thread while the test reads them afterwards.
 */
#include "norvane_cam_webrtc.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Names of this process's threads, counted, as the kernel reports them.
std::map<std::string, int> ThreadNames()
{
	std::map<std::string, int> names;
	DIR *dir = opendir("/proc/self/task");
	if (!dir)
		return names;
	while (dirent *e = readdir(dir)) {
		// Skips the "." and ".." entries, which are not threads.
		if (e->d_name[0] == '.')
			continue;
		// The kernel truncates comm to 15 characters, so the names the tests look for must fit in
		// that length.
		std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string name;
		std::getline(comm, name);
		// Threads that share a name add up, so two threads with one name give a count of 2.
		names[name]++;
	}
	closedir(dir);
	return names;
}

int ThreadCount()
{
	int n = 0;
	for (const auto &[name, count] : ThreadNames())
		n += count;
	return n;
}

struct LogSink {
	std::mutex mutex;
	std::vector<std::pair<int, std::string>> lines;
	static void Callback(void *user, int32_t level, const char *message)
	{
		auto *self = static_cast<LogSink *>(user);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->lines.emplace_back(level, message);
	}
};

TEST(RuntimeLifecycle, CreateLogsOnceAndNamesItsThreads)
{
	LogSink sink;
	relmux_runtime_t *rt = reinterpret_cast<relmux_runtime_t *>(0x1);
	ASSERT_EQ(relmux_runtime_create(&LogSink::Callback, &sink, &rt), RELMUX_OK);
	ASSERT_NE(rt, nullptr);
	// Creation must log exactly one line, at level 1, with the text below.
	ASSERT_EQ(sink.lines.size(), 1u);
	EXPECT_EQ(sink.lines[0].first, 1);
	EXPECT_EQ(sink.lines[0].second, "norvane_cam_webrtc runtime initialized (VA-API + FFmpeg H.264)");

	auto names = ThreadNames();
	EXPECT_EQ(names["norvane_net"], 1);
	EXPECT_EQ(names["norvane_worker"], 1);
	EXPECT_EQ(names["norvane_sig"], 1);

	relmux_runtime_destroy(rt);
	// The threads must be gone as soon as destroy returns, so destroy has to join them before
	// returning.
	names = ThreadNames();
	EXPECT_EQ(names.count("norvane_net"), 0u);
	EXPECT_EQ(names.count("norvane_worker"), 0u);
	EXPECT_EQ(names.count("norvane_sig"), 0u);
	EXPECT_EQ(sink.lines.size(), 1u) << "destroy logs nothing";
}

TEST(RuntimeLifecycle, CreateWithoutLogCallback)
{
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	ASSERT_NE(rt, nullptr);
	relmux_runtime_destroy(rt);
}

TEST(RuntimeLifecycle, RepeatedCreateDestroyLeavesNoThreads)
{
	// Warm up once: GStreamer keeps a few process-wide threads after its first use.
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	relmux_runtime_destroy(rt);
	// The baseline is taken after one create and destroy, so threads that persist across the
	// process do not count as leaks.
	const int baseline = ThreadCount();
	for (int i = 0; i < 25; ++i) {
		rt = nullptr;
		ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
		relmux_runtime_destroy(rt);
	}
	// Any thread left behind by each cycle would raise the total by at least 25.
	EXPECT_EQ(ThreadCount(), baseline);
}

TEST(RuntimeLifecycle, PeerCreateChecksItsArguments)
{
	relmux_runtime_t *rt = nullptr;
	ASSERT_EQ(relmux_runtime_create(nullptr, nullptr, &rt), RELMUX_OK);
	// The zeroed config is used only as a non-null pointer, so each call below tests exactly one
	// null argument.
	relmux_peer_config_t config = {};
	relmux_peer_t *peer = nullptr;
	// A null config and a null out-pointer must each be rejected, and the runtime is still
	// destroyed afterwards.
	EXPECT_EQ(relmux_peer_create(rt, nullptr, &peer), RELMUX_ERR_INVALID_ARG);
	EXPECT_EQ(relmux_peer_create(rt, &config, nullptr), RELMUX_ERR_INVALID_ARG);
	relmux_runtime_destroy(rt);
}

} // namespace
