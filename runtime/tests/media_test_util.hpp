#pragma once

// Helpers shared by the media tests and the benchmark: recorded streams split into access units,
// the clock and a bounded wait.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace relmux::test {

using AccessUnit = std::vector<uint8_t>;

// Splits an Annex B stream at its access unit delimiters (NAL type 9).
inline std::vector<AccessUnit> SplitAccessUnits(const std::vector<uint8_t> &stream)
{
	std::vector<size_t> starts;
	for (size_t i = 0; i + 4 < stream.size(); ++i) {
		if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9) {
			const size_t start = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
			starts.push_back(start);
		}
	}
	std::vector<AccessUnit> units;
	for (size_t k = 0; k < starts.size(); ++k) {
		const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
		units.emplace_back(stream.begin() + starts[k], stream.begin() + end);
	}
	return units;
}

#ifdef NORVANE_MEDIA_FIXTURES // only the tests built with the recorded streams
inline std::vector<AccessUnit> LoadAccessUnits(const std::string &name)
{
	std::ifstream file(std::string(NORVANE_MEDIA_FIXTURES) + "/" + name, std::ios::binary);
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	return SplitAccessUnits(bytes);
}
#endif

inline int64_t NowUs()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(
		   std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

// Polls done every 10 ms for up to timeout_ms; its last answer.
inline bool Eventually(const std::function<bool()> &done, int timeout_ms = 20000)
{
	for (int i = 0; i < timeout_ms / 10 && !done(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return done();
}

} // namespace relmux::test
