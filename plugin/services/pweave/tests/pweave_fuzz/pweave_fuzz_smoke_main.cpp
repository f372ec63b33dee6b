// Runs a fuzz target's entry point over a few thousand fixed pseudo-random inputs, so the
// targets are exercised (and kept building) in every test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main()
{
	std::mt19937 rng(20261214);
	std::vector<uint8_t> buf;
	for (int i = 0; i < 3000; ++i) {
		buf.resize(rng() % 600);
		for (auto &b : buf)
			b = uint8_t(rng());
		// Every few inputs look like a packet, to get past the magic.
		if (i % 3 == 0 && buf.size() >= 4) {
			buf[0] = 'P';
			buf[1] = 'W';
			buf[2] = 1;
		}
		LLVMFuzzerTestOneInput(buf.data(), buf.size());
	}
	std::printf("3000 inputs passed\n");
	return 0;
}
