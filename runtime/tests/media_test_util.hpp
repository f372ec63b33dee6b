#pragma once

// Helpers shared by the media tests and the benchmark: recorded streams split into access units.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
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

inline std::vector<AccessUnit> LoadAccessUnits(const std::string &name)
{
	std::ifstream file(std::string(NORVANE_MEDIA_FIXTURES) + "/" + name, std::ios::binary);
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	return SplitAccessUnits(bytes);
}

} // namespace relmux::test
