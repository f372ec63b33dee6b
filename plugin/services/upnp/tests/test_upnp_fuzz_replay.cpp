// Runs the discovery fuzz target over its seed corpus, so the target builds and holds in every tree.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(UpnpFuzzReplay, SeedCorpusRunsClean)
{
	const char *source = std::getenv("NORVANE_SOURCE_DIR");
	ASSERT_NE(source, nullptr);
	const std::filesystem::path corpus = std::filesystem::path(source) / "plugin/services/upnp/tests/upnp_fuzz_corpus";
	int files = 0;
	for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
		std::ifstream file(entry.path(), std::ios::binary);
		const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
		EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
		++files;
	}
	EXPECT_GE(files, 5);
}
