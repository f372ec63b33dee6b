#pragma once

#include <cstdint>
#include <string>

namespace relmux {

// Network modes of a peer: 0 every candidate, 1 host candidates only, 2 no host candidates.
enum NetworkMode : int32_t {
	kNetworkAll = 0,
	kNetworkLanOnly = 1,
	kNetworkNoHost = 2,
};

// True when a candidate text (local or remote) may be used in the given mode.
bool PassesNetworkFilter(int32_t network_mode, const std::string &candidate);

// Checks that a text is an SDP candidate attribute ("candidate:" or "a=candidate:" followed by
// foundation, component, transport, priority, address, port, "typ" and a type).
bool IsWellFormedCandidate(const std::string &candidate);

} // namespace relmux
