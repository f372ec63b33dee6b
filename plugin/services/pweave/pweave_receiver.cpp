/*
 * Sets up and tears down the receiving end. Start draws a random session id and token, then binds
 * a relay socket, one UDP socket per private IPv4 adapter address, a WAN IPv4 and an IPv6 socket,
 * and a loopback TCP listener. It publishes each reachable one as a bond endpoint and then starts
 * the I/O thread. All setup runs under the shared state mutex. Stop joins that thread before it
 * takes the mutex and closes the sockets. Start calls Stop first, so a restart never leaves the
 * previous thread or sockets alive.
 */
#include "services/pweave/pweave_receiver.hpp"

#include "platform/net_interfaces.hpp"
#include "services/pweave/pweave_adb.hpp"
#include "services/pweave/pweave_endpoints.hpp"
#include "services/pweave/pweave_sockets.hpp"
#include "services/pweave/pweave_stun.hpp"
#include "services/upnp/upnp_port_mapper.hpp"

#include <arpa/inet.h>

#include <openssl/rand.h>

#include <cstring>

namespace relmux {

namespace {

bool RandomBytes(uint8_t *out, size_t len)
{
	// RAND_bytes reports success with 1; any other result, including an error code, counts as
	// failure.
	return RAND_bytes(out, int(len)) == 1;
}

} // namespace

PWeaveReceiverState::PWeaveReceiverState() : ring(nullptr)
{
	path_index.fill(-1);
}

PWeaveReceiver::PWeaveReceiver() : state(std::make_unique<PWeaveReceiverState>())
{
	PWeaveReceiverState *s = state.get();
	// The state's constructor builds the ring with no callback, and it is replaced here once this
	// exists, so in-order payloads reach DeliverToRuntime.
	s->ring = PWeaveReorderRing([this](const uint8_t *data, size_t len) { DeliverToRuntime(data, len); });
}

PWeaveReceiver::~PWeaveReceiver()
{
	Stop();
}

bool PWeaveReceiver::Start(uint16_t port_min, uint16_t port_max, bool enable_upnp)
{
	// Stop must run before the lock below, because it joins the I/O thread and then takes the same
	// mutex itself.
	Stop();
	stop_requested = false;
	PWeaveReceiverState &s = *state;
	std::lock_guard<std::mutex> lock(s.mutex);

	s.config.session_id = 0;
	s.config.auth_token.clear();
	s.config.endpoints.clear();

	// A failing generator must never leave a predictable token behind: advertise nothing.
	uint8_t sid[2];
	if (!RandomBytes(sid, sizeof(sid)) || !RandomBytes(s.token, sizeof(s.token))) {
		std::memset(s.token, 0, sizeof(s.token));
		return false;
	}
	uint16_t session = uint16_t((uint16_t(sid[0]) << 8) | sid[1]);
	// Session id 0 is never used, so a random 0x0000 becomes 1.
	s.config.session_id = session == 0 ? 1 : session;
	s.config.auth_token = HexLower(s.token, sizeof(s.token));

	s.tx_seq = 1;
	s.paths.clear();
	s.path_index.fill(-1);
	s.ring.Reset();
	s.gap_wait_ms = 12;
	s.has_runtime_addr = false;
	s.runtime_addr = {};
	s.runtime_addr_len = 0;

	uint16_t port = 0;
	// An empty address and a 0..0 range bind the relay to an ephemeral port on every IPv4 address.
	s.relay_v4_socket = BindUdp("", 0, 0, &port);
	relay_port_v4 = s.relay_v4_socket >= 0 ? port : 0;
	s.relay_v6_socket = BindUdp6Any();
	relay_port_v6 = s.relay_v6_socket >= 0 ? GetLocalPort(s.relay_v6_socket) : 0;

	std::vector<platform::NetInterface> adapters;
	if (!platform::ListNetInterfaces(adapters))
		adapters.clear();
	std::vector<std::string> global_v6;
	for (const auto &nif : adapters) {
		if (!nif.up || nif.loopback)
			continue;
		if (IsVirtualAdapter(nif.description, nif.friendly_name))
			continue;
		const bool usb = IsUsbAdapter(nif.description, nif.friendly_name);
		for (const auto &addr : nif.addresses) {
			if (addr.family == AF_INET) {
				// Only private IPv4 addresses become LAN or USB paths; the public IPv4 endpoint
				// comes from the WAN socket and STUN below.
				if (!IsPrivateIpv4(addr.bytes))
					continue;
				uint16_t bound = 0;
				int sock = BindUdp(addr.text, port_min, port_max, &bound);
				if (sock < 0)
					continue;
				const char *kind = usb ? "usb_udp" : "lan_udp";
				s.path_sockets.emplace_back(sock, kind, addr.text, bound);
				s.config.endpoints.push_back(
				    {kind, addr.text, bound, usb ? "USB Ethernet" : "Wi-Fi LAN"});
				// Each bound path moves the start of the range up by one, so the next adapter
				// tries a different first port. A range of a single port, or none, stays as given.
				if (port_min != 0 && port_min < port_max)
					++port_min;
			} else if (addr.family == AF_INET6 && IsGlobalIpv6(addr.bytes)) {
				global_v6.push_back(addr.text);
			}
		}
	}

	uint16_t wan_port = 0;
	s.wan_v4_socket = BindUdp("", port_min, port_max, &wan_port);
	if (s.wan_v4_socket >= 0) {
		// UPnP is only asked to map a known local port; 0 means no port could be read back from
		// the bind.
		if (enable_upnp && wan_port != 0)
			StartUpnpPortMapping(wan_port);
		StunServer stun = GetPWeaveStunServer();
		std::string public_ip;
		uint16_t public_port = 0;
		// STUN is the only source of the public IPv4 endpoint. If the lookup or the wait for an
		// answer fails, no wan_ipv4 endpoint is published.
		if (StunBinding(s.wan_v4_socket, stun.host, stun.port, public_ip, public_port))
			s.config.endpoints.push_back({"wan_ipv4", public_ip, public_port, "Internet IPv4"});
	}

	s.wan_v6_socket = BindUdp6Any();
	if (s.wan_v6_socket >= 0) {
		uint16_t v6_port = GetLocalPort(s.wan_v6_socket);
		for (const auto &ip : global_v6)
			s.config.endpoints.push_back({"wan_ipv6", ip, v6_port, "Direct IPv6"});
	}

	s.adb_listen_socket = ListenLoopbackTcp();
	if (s.adb_listen_socket >= 0) {
		s.adb_port = GetLocalPort(s.adb_listen_socket);
		s.config.endpoints.push_back({"usb_adb_tcp", "127.0.0.1", s.adb_port, "USB ADB Cable"});
		if (s.adb_port != 0) {
			uint16_t adb_port = s.adb_port;
			// The thread is detached and captures only the port, so it never touches this receiver
			// and may outlive Stop.
			std::thread([adb_port] { AdbReverse(adb_port); }).detach();
		}
	}

	OrderBondEndpoints(s.config.endpoints);

	running = true;
	// If the thread cannot be created, running is reset before the exception leaves. The lock
	// guard still releases the mutex, and the sockets stay open until the next Stop.
	try {
		io_thread = std::thread([this] { IoLoop(); });
	} catch (...) {
		running = false;
		throw;
	}
	// The I/O thread runs even when the relay socket failed; false only reports that the IPv4
	// relay port is 0.
	return s.relay_v4_socket >= 0;
}

void PWeaveReceiver::Stop()
{
	stop_requested = true;
	if (io_thread.joinable())
		io_thread.join();
	running = false;
	PWeaveReceiverState &s = *state;
	std::lock_guard<std::mutex> lock(s.mutex);
	// CloseSocket sets each handle to -1, so a second Stop closes nothing twice.
	for (auto &ps : s.path_sockets)
		CloseSocket(ps.socket);
	s.path_sockets.clear();
	CloseSocket(s.wan_v4_socket);
	CloseSocket(s.wan_v6_socket);
	CloseSocket(s.adb_listen_socket);
	CloseSocket(s.adb_socket);
	CloseSocket(s.relay_v4_socket);
	CloseSocket(s.relay_v6_socket);
	s.tcp_buffer.Clear();
	s.tcp_out.clear();
	// Paths and their index are emptied here. The reorder ring and config keep their contents
	// until the next Start resets them.
	s.paths.clear();
	s.path_index.fill(-1);
	s.has_runtime_addr = false;
	relay_port_v4 = 0;
	relay_port_v6 = 0;
}

BondConfig PWeaveReceiver::GetBondConfig() const
{
	std::lock_guard<std::mutex> lock(state->mutex);
	return state->config;
}

void PWeaveReceiver::SetRuntimeAddress(const std::string &ip, uint16_t port)
{
	PWeaveReceiverState &s = *state;
	std::lock_guard<std::mutex> lock(s.mutex);
	in_addr a4{};
	in6_addr a6{};
	if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_addr = a4;
		sin.sin_port = htons(port);
		// The storage is zeroed first, so bytes past the family-specific struct never keep part of
		// a previous address.
		s.runtime_addr = {};
		std::memcpy(&s.runtime_addr, &sin, sizeof(sin));
		s.runtime_addr_len = sizeof(sin);
	} else if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
		sockaddr_in6 sin6{};
		sin6.sin6_family = AF_INET6;
		sin6.sin6_addr = a6;
		sin6.sin6_port = htons(port);
		s.runtime_addr = {};
		std::memcpy(&s.runtime_addr, &sin6, sizeof(sin6));
		s.runtime_addr_len = sizeof(sin6);
	} else {
		// A string that is neither an IPv4 nor an IPv6 literal leaves the previous runtime address
		// and has_runtime_addr untouched.
		return;
	}
	s.has_runtime_addr = true;
}

} // namespace relmux
