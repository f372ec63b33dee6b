#pragma once

#include <cstdint>
#include <string>

namespace relmux {

// Socket helpers of the multipath receiver; -1 is the invalid handle.
void CloseSocket(int &sock);
// 4 MiB receive and send buffers, non-blocking; results ignored.
void SetSocketOptions(int sock);
// Local port in host order, 0 when unknown.
uint16_t GetLocalPort(int sock);
// IPv4 UDP socket on the address (any-address when empty), trying port_min..min(port_min+64,
// port_max) first when port_min is not 0 and port_max is not below it, then an ephemeral port.
int BindUdp(const std::string &ip, uint16_t port_min, uint16_t port_max, uint16_t *bound_port);
// IPv6-only UDP socket on [::] with an ephemeral port, configured; -1 on failure.
int BindUdp6Any();
// Non-blocking TCP listener on 127.0.0.1 with an ephemeral port and a backlog of 2; -1 on failure.
int ListenLoopbackTcp();

} // namespace relmux
