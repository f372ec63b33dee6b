#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/pweave/pweave_packet.hpp"
#include "services/pweave/pweave_reorder.hpp"
#include "services/pweave/pweave_telemetry.hpp"
#include "services/signaling/signaling_bond_types.hpp"

namespace relmux {

constexpr int kInvalidSocket = -1;

// One UDP socket bound to one adapter address. Moved, never copied.
struct PathSocket {
	int socket = kInvalidSocket;
	std::string kind; // "usb_udp" or "lan_udp"
	std::string ip;
	uint16_t port = 0;

	PathSocket() = default;
	PathSocket(int s, std::string k, std::string i, uint16_t p)
	    : socket(s), kind(std::move(k)), ip(std::move(i)), port(p)
	{
	}
	PathSocket(PathSocket &&o) noexcept
	    : socket(o.socket), kind(std::move(o.kind)), ip(std::move(o.ip)), port(o.port)
	{
		o.socket = kInvalidSocket;
	}
	PathSocket &operator=(PathSocket &&o) noexcept
	{
		std::swap(socket, o.socket);
		kind = std::move(o.kind);
		ip = std::move(o.ip);
		port = o.port;
		return *this;
	}
	PathSocket(const PathSocket &) = delete;
	PathSocket &operator=(const PathSocket &) = delete;
};

// Everything the receiver's threads share. Every member is guarded by mutex.
struct PWeaveReceiverState {
	std::mutex mutex;
	BondConfig config;
	uint8_t token[kPWeaveTokenSize] = {};
	std::vector<PathSocket> path_sockets;
	int wan_v4_socket = kInvalidSocket;
	int wan_v6_socket = kInvalidSocket;
	int adb_listen_socket = kInvalidSocket;
	int adb_socket = kInvalidSocket;
	PWeaveTcpDeframer tcp_buffer;
	// Unsent rest of frames towards the phone on adb_socket: frames are never split or interleaved.
	std::vector<uint8_t> tcp_out;
	uint16_t adb_port = 0;
	int relay_v4_socket = kInvalidSocket;
	int relay_v6_socket = kInvalidSocket;
	sockaddr_storage runtime_addr{};
	int32_t runtime_addr_len = 0;
	bool has_runtime_addr = false;
	uint32_t tx_seq = 1;
	// Registered paths in the order of their first accepted HELLO, and where each id sits.
	std::vector<PathState> paths;
	std::array<int16_t, 256> path_index;
	PWeaveReorderRing ring;
	int32_t gap_wait_ms = 12;

	PWeaveReceiverState();
};

// The receiving end of the multipath tunnel for one camera source: advertises every way the
// phone can reach it, tunnels the runtime's datagrams to the phone and delivers the phone's
// datagrams, back in order, to the runtime's media socket. Writes no log lines.
class PWeaveReceiver {
public:
	PWeaveReceiver();
	~PWeaveReceiver();
	PWeaveReceiver(const PWeaveReceiver &) = delete;
	PWeaveReceiver &operator=(const PWeaveReceiver &) = delete;

	// Restarts with a new session, token and endpoints. True when the IPv4 relay socket opened.
	bool Start(uint16_t port_min, uint16_t port_max, bool enable_upnp);
	// Joins the I/O thread and closes every socket. Safe when not running.
	void Stop();
	BondConfig GetBondConfig() const;
	// Where in-order payloads from the phone go: an IPv4 or IPv6 literal and a port.
	void SetRuntimeAddress(const std::string &ip, uint16_t port);
	bool IsRunning() const { return running.load(); }
	uint16_t GetRelayPort() const { return relay_port_v4.load(); }
	// Opens NAT bindings towards the phone's public endpoints.
	void SendPunches(const std::vector<BondEndpoint> &endpoints);
	BondTelemetry GetTelemetry() const;

private:
	void IoLoop();
	// The functions below expect state->mutex held.
	void DrainSocket(int sock, bool relay, uint8_t *buf, int64_t now);
	void HandleDatagram(int sock, bool is_tcp, const sockaddr *from, socklen_t from_len, const uint8_t *data,
			    size_t len, int64_t now);
	void SendToPath(bool is_tcp, int sock, const sockaddr *to, socklen_t to_len, const uint8_t *pkt, size_t len);
	void SendTcpFrame(int sock, const uint8_t *pkt, size_t len);
	void FlushTcp();
	void LoopbackTcpStep(bool listen_readable, bool adb_readable, int adb_copy, uint8_t *buf, int64_t now);
	void CloseAdbSocket();
	void DeliverToRuntime(const uint8_t *data, size_t len);

	std::unique_ptr<PWeaveReceiverState> state;
	std::atomic<bool> running{false};
	std::atomic<bool> stop_requested{false};
	std::atomic<uint16_t> relay_port_v4{0};
	std::atomic<uint16_t> relay_port_v6{0};
	std::thread io_thread;
};

} // namespace relmux
