/*
 * Reads and writes ICE host candidate lines as whitespace-separated tokens.
 */
#include "host_candidate.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace relmux {

bool ParseHostCandidate(const std::string &candidate, std::string *ip, uint16_t *port)
{
	if (candidate.size() < 8 || candidate.find("typ host") == std::string::npos)
		return false;

	std::vector<std::string> tokens;
	std::istringstream in(candidate);
	std::string token;
	while (tokens.size() < 10 && in >> token)
		tokens.push_back(token);
	if (tokens.size() < 8)
		return false;
	// Token positions: 2 transport, 4 address, 5 port; a non-numeric port reads as 0 and is
	// refused.
	if (tokens[2] != "udp" && tokens[2] != "UDP")
		return false;
	const int number = std::atoi(tokens[5].c_str());
	if (number < 1 || number > 65535)
		return false;
	if (tokens[4].empty())
		return false;
	if (ip)
		*ip = tokens[4];
	if (port)
		*port = static_cast<uint16_t>(number);
	return true;
}

std::string MakePWeaveCandidate(const std::string &runtime_ip, uint16_t relay_port)
{
	// Fixed foundation "pweave", component 1, UDP, host type, with the relay port in place of the
	// runtime's own.
	return "candidate:pweave 1 udp 2130706431 " + runtime_ip + " " + std::to_string(relay_port) + " typ host";
}

} // namespace relmux
