/*
 * Parses STUN server URLs and races binding requests to several servers, returning the index of
 * the one that answered first. Every name is resolved asynchronously onto a private GMainContext,
 * and two non-blocking UDP sockets (IPv4 and IPv6) are polled in 5 ms steps. A request goes to
 * each address as soon as its lookup lands, and every known target gets a resend at 100 and 300
 * ms. A reply is tied to a server only through its 12-byte transaction id. Teardown cancels
 * pending lookups and runs the context until every callback has fired, so no Lookup is freed while
 * GLib can still write to it.
 */
#include "peer/stun_probe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstring>
#include <memory>
#include <random>

namespace relmux {

namespace {

constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// One resolved address of one server, with the transaction id its requests carry.
struct Target {
	size_t server;
	sockaddr_storage address;
	socklen_t length;
	uint8_t transaction[12];
};

} // namespace

std::optional<StunServer> ParseStunUrl(const std::string &url)
{
	std::string rest = url;
	// Everything up to "://" is removed; the "stun:host" form only has its scheme removed when the
	// text starts with "stun", which also covers "stuns:".
	if (const size_t scheme = rest.find("://"); scheme != std::string::npos)
		rest.erase(0, scheme + 3);
	else if (const size_t colon = rest.find(':'); colon != std::string::npos && rest.rfind("stun", 0) == 0)
		rest.erase(0, colon + 1);
	if (const size_t query = rest.find('?'); query != std::string::npos)
		rest.erase(query);
	StunServer server;
	std::string port;
	if (!rest.empty() && rest[0] == '[') {
		const size_t close = rest.find(']');
		if (close == std::string::npos)
			return std::nullopt;
		server.host = rest.substr(1, close - 1);
		// "[::1]" keeps the default port, while "[::1]x" is rejected.
		if (close + 1 < rest.size()) {
			if (rest[close + 1] != ':')
				return std::nullopt;
			port = rest.substr(close + 2);
		}
	} else if (const size_t colon = rest.find(':'); colon != std::string::npos) {
		if (rest.find(':', colon + 1) != std::string::npos)
			return std::nullopt; // a bare IPv6 address needs its brackets
		server.host = rest.substr(0, colon);
		port = rest.substr(colon + 1);
	} else {
		server.host = rest;
	}
	if (server.host.empty())
		return std::nullopt;
	if (!port.empty()) {
		char *end = nullptr;
		const unsigned long value = std::strtoul(port.c_str(), &end, 10);
		// Trailing characters, 0 and values above 65535 are refused; "host:" leaves port empty and
		// so keeps 3478.
		if (*end || value == 0 || value > 65535)
			return std::nullopt;
		server.port = static_cast<uint16_t>(value);
	}
	return server;
}

namespace {

// One name lookup; it outlives the probe only inside GLib when it was cancelled.
struct Lookup {
	size_t server;
	uint16_t port;
	bool done = false;
	GList *addresses = nullptr;
};

void OnResolved(GObject *resolver, GAsyncResult *result, gpointer data)
{
	auto *lookup = static_cast<Lookup *>(data);
	// Errors are discarded and a failed or cancelled lookup gives a null list; done is set either
	// way, which the teardown loop relies on.
	lookup->addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, nullptr);
	lookup->done = true;
}

} // namespace

std::optional<size_t> FirstAnsweringStunServer(const std::vector<StunServer> &servers,
					       std::chrono::milliseconds bound)
{
	using Clock = std::chrono::steady_clock;
	const auto start = Clock::now();
	const auto deadline = start + bound;
	// Lookups run on GLib's resolver threads and report to a context of this call alone, so a
	// slow name server costs no more than the bound and leaves nothing of ours behind.
	GMainContext *context = g_main_context_new();
	g_main_context_push_thread_default(context);
	GResolver *resolver = g_resolver_get_default();
	GCancellable *cancel = g_cancellable_new();
	std::vector<std::unique_ptr<Lookup>> lookups;
	for (size_t i = 0; i < servers.size(); ++i) {
		auto lookup = std::make_unique<Lookup>();
		lookup->server = i;
		lookup->port = servers[i].port;
		g_resolver_lookup_by_name_async(resolver, servers[i].host.c_str(), cancel, OnResolved, lookup.get());
		lookups.push_back(std::move(lookup));
	}

	// A socket that fails to open stays -1: sends to that family are skipped, and poll ignores the
	// negative descriptor.
	const int sockets[2] = {socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0),
				socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
	std::random_device random;
	std::vector<Target> targets;
	auto send = [&](const Target &t) {
		uint8_t request[20] = {0x00, 0x01, 0x00, 0x00};
		std::memcpy(request + 4, kMagicCookie, 4);
		std::memcpy(request + 8, t.transaction, 12);
		const int fd = sockets[t.address.ss_family == AF_INET ? 0 : 1];
		if (fd >= 0)
			sendto(fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&t.address), t.length);
	};
	const std::chrono::milliseconds resend_at[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
	size_t resends = 0;
	std::optional<size_t> answered;
	while (!answered && Clock::now() < deadline) {
		// This runs the callbacks that are ready without blocking.
		while (g_main_context_iteration(context, FALSE)) {
		}
		for (auto &lookup : lookups) {
			for (GList *a = lookup->addresses; a; a = a->next) {
				GSocketAddress *address = g_inet_socket_address_new(G_INET_ADDRESS(a->data), lookup->port);
				Target t = {};
				t.server = lookup->server;
				t.length = static_cast<socklen_t>(g_socket_address_get_native_size(address));
				if (g_socket_address_to_native(address, &t.address, sizeof(t.address), nullptr) &&
				    (t.address.ss_family == AF_INET || t.address.ss_family == AF_INET6)) {
					for (uint8_t &b : t.transaction)
						b = static_cast<uint8_t>(random());
					targets.push_back(t);
					send(t);
				}
				g_object_unref(address);
			}
			// The list is freed and cleared after sending, so each lookup's addresses are handled
			// once.
			g_resolver_free_addresses(lookup->addresses);
			lookup->addresses = nullptr;
		}
		// Resends are timed from the start of the probe, so an address resolved at 250 ms is sent
		// at once and then once more at 300 ms.
		if (resends < std::size(resend_at) && Clock::now() >= start + resend_at[resends]) {
			for (const Target &t : targets)
				send(t);
			resends++;
		}
		// Short waits: lookups finish on the context, answers on the sockets.
		pollfd fds[2] = {{sockets[0], POLLIN, 0}, {sockets[1], POLLIN, 0}};
		poll(fds, 2, 5);
		for (const pollfd &p : fds) {
			if (p.fd < 0 || !(p.revents & POLLIN))
				continue;
			uint8_t reply[548];
			ssize_t n;
			// Reading stops at the first match, or when a datagram is shorter than a STUN header
			// or the socket is empty.
			while (!answered && (n = recv(p.fd, reply, sizeof(reply), 0)) >= 20) {
				// A binding success response to one of our requests.
				if (reply[0] != 0x01 || reply[1] != 0x01 || std::memcmp(reply + 4, kMagicCookie, 4) != 0)
					continue;
				for (const Target &t : targets) {
					if (std::memcmp(reply + 8, t.transaction, 12) == 0) {
						answered = t.server;
						break;
					}
				}
			}
		}
	}
	for (int fd : sockets)
		if (fd >= 0)
			close(fd);
	// A cancelled lookup reports at once; its thread finishes inside GLib.
	g_cancellable_cancel(cancel);
	for (auto &lookup : lookups) {
		// Blocking iterations wait for each lookup's callback; cancelled lookups report quickly.
		while (!lookup->done)
			g_main_context_iteration(context, TRUE);
		g_resolver_free_addresses(lookup->addresses);
	}
	g_object_unref(cancel);
	g_object_unref(resolver);
	g_main_context_pop_thread_default(context);
	g_main_context_unref(context);
	return answered;
}

} // namespace relmux
