/*
 * Checks that SpawnDetached passes arguments verbatim and fails on an empty argv or an unknown
 * program, by having a spawned shell write its arguments to a file that the test polls for.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

bool WaitForFile(const fs::path &p)
{
	for (int i = 0; i < 500; ++i) {
		// Waits up to 500 × 10 ms = 5 s; the child writes a .tmp file and renames it, so a
		// non-empty file is already complete.
		if (fs::exists(p) && fs::file_size(p) > 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
	fs::path dir = fs::temp_directory_path() / ("norvane-process-" + std::to_string(getpid()));
	fs::create_directories(dir);
	fs::path out = dir / "args";
	// A shell would expand these; posix_spawn passes them as they are.
	ASSERT_TRUE(platform::SpawnDetached(
		{"sh", "-c", "printf '%s|' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string(), "a b", "$HOME", "x;y"}));
	ASSERT_TRUE(WaitForFile(out));
	std::ifstream in(out);
	std::string text((std::istreambuf_iterator<char>(in)), {});
	// sh -c takes the path as $0 and the rest as $@, so printf writes "a b", "$HOME" and "x;y",
	// each followed by |.
	EXPECT_EQ(text, "a b|$HOME|x;y|");
	fs::remove_all(dir);
}

TEST(Process, MissingProgramOrEmptyArgvFails)
{
	EXPECT_FALSE(platform::SpawnDetached({}));
	EXPECT_FALSE(platform::SpawnDetached({"norvane-no-such-program-xyz"}));
}

} // namespace
