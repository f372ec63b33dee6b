/*
 * Creates and configures the receiver's sockets: non-blocking IPv4 or IPv6 UDP sockets with 4 MiB
 * buffers, and a loopback TCP listener. Each creating function closes its socket and returns -1 on
 * any failure. CloseSocket resets a handle to -1, so closing it twice does nothing.
 */
#include "services/pweave/pweave_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace relmux {

namespace {

constexpr int kSocketBufferBytes = 4194304;

void SetNonBlocking(int sock)
{
	// The existing flags are kept and O_NONBLOCK is added; if F_GETFL fails, the socket stays
	// blocking.
	int flags = fcntl(sock, F_GETFL, 0);
	if (flags >= 0)
		fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

bool BindPort(int sock, const in_addr &addr, uint16_t port)
{
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr = addr;
	sin.sin_port = htons(port);
	return bind(sock, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin)) == 0;
}

} // namespace

void CloseSocket(int &sock)
{
	if (sock >= 0)
		close(sock);
	sock = -1;
}

void SetSocketOptions(int sock)
{
	int size = kSocketBufferBytes;
	setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
	SetNonBlocking(sock);
}

uint16_t GetLocalPort(int sock)
{
	sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	if (getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
		return 0;
	if (ss.ss_family == AF_INET)
		return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
	if (ss.ss_family == AF_INET6)
		return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
	return 0;
}

int BindUdp(const std::string &ip, uint16_t port_min, uint16_t port_max, uint16_t *bound_port)
{
	int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0)
		return -1;
	in_addr addr{};
	addr.s_addr = htonl(INADDR_ANY);
	if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &addr) != 1) {
		CloseSocket(sock);
		return -1;
	}
	bool bound = false;
	if (port_min != 0 && port_max >= port_min) {
		// At most 65 ports are tried. For example, 50000..50100 tries 50000 through 50064, while
		// 50000..50010 tries all eleven.
		uint32_t last = std::min<uint32_t>(uint32_t(port_min) + 64, port_max);
		for (uint32_t p = port_min; p <= last && !bound; ++p)
			bound = BindPort(sock, addr, uint16_t(p));
	}
	// When no port in the range binds, or no range was given, port 0 lets the kernel pick an
	// ephemeral port.
	if (!bound && !BindPort(sock, addr, 0)) {
		CloseSocket(sock);
		return -1;
	}
	SetSocketOptions(sock);
	if (bound_port)
		*bound_port = GetLocalPort(sock);
	return sock;
}

int BindUdp6Any()
{
	int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0)
		return -1;
	int one = 1;
	// IPV6_V6ONLY keeps this socket from also receiving IPv4-mapped traffic.
	setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
	sockaddr_in6 sin6{};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = in6addr_any;
	if (bind(sock, reinterpret_cast<const sockaddr *>(&sin6), sizeof(sin6)) != 0) {
		CloseSocket(sock);
		return -1;
	}
	SetSocketOptions(sock);
	return sock;
}

int ListenLoopbackTcp()
{
	int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (sock < 0)
		return -1;
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Port 0 lets the kernel choose the port; callers read it back with GetLocalPort.
	if (bind(sock, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin)) != 0 || listen(sock, 2) != 0) {
		CloseSocket(sock);
		return -1;
	}
	SetNonBlocking(sock);
	return sock;
}

} // namespace relmux
