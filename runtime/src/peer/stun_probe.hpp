#pragma once

// libnice asks one STUN server per agent for the server-reflexive address. With several in the
// configuration, the peer asks them all at once itself and gives libnice one that answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relmux {

struct StunServer {
	std::string host; // name or address, IPv6 without brackets
	uint16_t port = 3478;
};

// "stun://host:port", "stun://[v6]:port", "stun://host" (port 3478); a query is ignored.
std::optional<StunServer> ParseStunUrl(const std::string &url);

// Looks the servers up and sends a binding request to every address of each as soon as it is
// known (again 100 and 300 ms after the start); returns the index of the server whose answer
// came first, or empty when none answered within `bound`. A slow name lookup is abandoned at
// the bound too.
std::optional<size_t> FirstAnsweringStunServer(const std::vector<StunServer> &servers,
					       std::chrono::milliseconds bound);

} // namespace relmux
