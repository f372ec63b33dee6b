// Runs the fuzz target once over every file named on the command line or found in a directory
// given there, so the corpus is replayed by an ordinary test build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void RunFile(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

int main(int argc, char **argv)
{
	size_t count = 0;
	for (int i = 1; i < argc; i++) {
		const std::filesystem::path path(argv[i]);
		if (std::filesystem::is_directory(path)) {
			for (const auto &entry : std::filesystem::directory_iterator(path)) {
				RunFile(entry.path());
				count++;
			}
		} else {
			RunFile(path);
			count++;
		}
	}
	std::printf("replayed %zu inputs\n", count);
	return count > 0 ? 0 : 1;
}
