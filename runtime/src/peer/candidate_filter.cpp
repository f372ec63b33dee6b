/*
 * Screens ICE candidate texts. One check decides whether a candidate suits a peer's network mode
 * by searching for "typ host". The other checks that an SDP candidate attribute carries its eight
 * leading fields in the expected forms. Neither keeps any state.
 */
#include "peer/candidate_filter.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace relmux {

bool PassesNetworkFilter(int32_t network_mode, const std::string &candidate)
{
	const bool host = candidate.find("typ host") != std::string::npos;
	switch (network_mode) {
	case kNetworkLanOnly:
		return candidate.size() >= 8 && host;
	case kNetworkNoHost:
		return !host;
	// kNetworkAll and any unknown mode let every candidate through.
	default:
		return true;
	}
}

namespace {

bool IsUnsigned(const std::string &s, unsigned long long max)
{
	// More than 20 digits cannot fit an unsigned 64-bit value, so such text is refused before
	// strtoull reads it.
	if (s.empty() || s.size() > 20)
		return false;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
	}
	return std::strtoull(s.c_str(), nullptr, 10) <= max;
}

bool IsCaseless(const std::string &a, const char *b)
{
	std::string lower;
	for (char c : a)
		lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
	return lower == b;
}

} // namespace

bool IsWellFormedCandidate(const std::string &candidate)
{
	std::string text = candidate;
	if (text.rfind("a=", 0) == 0)
		text.erase(0, 2);
	static const std::string kPrefix = "candidate:";
	if (text.rfind(kPrefix, 0) != 0)
		return false;
	std::istringstream in(text.substr(kPrefix.size()));
	std::vector<std::string> fields;
	for (std::string f; in >> f;)
		fields.push_back(f);
	if (fields.size() < 8)
		return false;
	if (fields[0].empty() || fields[0].size() > 32 || !IsUnsigned(fields[1], 256))
		return false;
	if (!IsCaseless(fields[2], "udp") && !IsCaseless(fields[2], "tcp"))
		return false;
	if (!IsUnsigned(fields[3], 0xFFFFFFFFull) || fields[4].empty() || !IsUnsigned(fields[5], 65535))
		return false;
	if (fields[6] != "typ")
		return false;
	const std::string &type = fields[7];
	return type == "host" || type == "srflx" || type == "prflx" || type == "relay";
}

} // namespace relmux
