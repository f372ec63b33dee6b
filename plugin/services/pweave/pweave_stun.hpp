#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace relmux {

// The STUN server the multipath receiver asks for its public IPv4 endpoint. Built in
// (NORVANE_STUN_HOST, port 3478); tests point it at a server of their own.
struct StunServer {
	std::string host;
	uint16_t port = 3478;
};
StunServer GetPWeaveStunServer();
void SetPWeaveStunServer(const StunServer &server);

// Reads the mapped IPv4 address of a Binding Success Response with the given transaction id.
// XOR-MAPPED-ADDRESS and MAPPED-ADDRESS are both taken; the first IPv4 one wins.
bool ParseStunBindingResponse(const uint8_t *data, size_t len, const uint8_t *transaction_id, std::string &ip,
			      uint16_t &port);

// One Binding exchange over a bound IPv4 UDP socket: the name lookup takes at most 1 s, the
// answer is waited for at most 180 ms, no retransmission.
bool StunBinding(int sock, const std::string &host, uint16_t port, std::string &ip, uint16_t &mapped_port);

} // namespace relmux
