#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace platform {

// One address a host name resolved to, ready for connect().
struct ResolvedAddress {
	sockaddr_storage addr{};
	socklen_t length = 0;
};

enum class LookupStatus { Ok, Failed, TimedOut, Cancelled };

// Resolves `host` (a name or an address literal) for `port`, in the resolver's order, and
// returns within `limit`, or soon after `*cancel` turns true (when given). A lookup that is
// given up on finishes inside the C library's own thread and touches nothing of the caller, so
// a hung DNS server holds up no caller and no unload. `socktype` is SOCK_STREAM or SOCK_DGRAM;
// `family` AF_UNSPEC, AF_INET or AF_INET6.
LookupStatus LookupHost(const std::string &host, unsigned short port, int socktype, int family,
			std::chrono::milliseconds limit, const std::atomic<bool> *cancel,
			std::vector<ResolvedAddress> *out);

} // namespace platform
