#pragma once

#include <cstdint>
#include <string>

namespace relmux {

// True for a UDP host candidate line, giving its address and port.
bool ParseHostCandidate(const std::string &candidate, std::string *ip, uint16_t *port);

// The host candidate that points the runtime at the multipath receiver's relay socket.
std::string MakePWeaveCandidate(const std::string &runtime_ip, uint16_t relay_port);

} // namespace relmux
