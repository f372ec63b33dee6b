#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relmux {

// One way to reach a multipath receiver; also one entry of the phone's bond_candidates list.
struct BondEndpoint {
	std::string kind;
	std::string ip;
	uint16_t port = 0;
	std::string label;
};

// What a multipath receiver advertises to the phone in pair_accept.
struct BondConfig {
	uint16_t session_id = 0;
	std::string auth_token;
	std::vector<BondEndpoint> endpoints;
};

} // namespace relmux
