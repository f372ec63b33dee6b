/*
 * Runs the receiver's I/O thread, which polls the relay, WAN, per-path and loopback TCP sockets
 * and handles what arrives under the shared state mutex. Datagrams from the runtime on a relay
 * socket get a DATA header and go out over live paths. Packets from the phone arrive as UDP or as
 * length-prefixed frames on the loopback connection; HandleDatagram registers paths on a valid
 * HELLO, answers probes and puts DATA into the ring. TCP output that cannot be written at once
 * waits in tcp_out. SendPunches and GetTelemetry take the same mutex from other threads.
 */
#include "services/pweave/pweave_receiver.hpp"

#include "platform/thread_name.hpp"
#include "services/pweave/pweave_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace relmux {

namespace {

// The 2 ms timeout bounds how late FlushTcp and SkipGaps run when nothing arrives.
constexpr int kPollTimeoutMs = 2;
// Descriptors past this cap are not waited on, but path sockets are still drained whenever
// anything else is ready.
constexpr size_t kMaxPolled = 64;
constexpr size_t kReadBufferBytes = 65536;
// Frames waiting for the loopback connection; past this the phone is not reading and newer
// frames are dropped whole.
constexpr size_t kMaxTcpBacklog = 4194304;

// Only family, port and address are compared for IPv4 and IPv6, so flow info and scope are
// ignored.
bool SameAddress(const sockaddr_storage &a, socklen_t a_len, const sockaddr_storage &b, socklen_t b_len)
{
	if (a.ss_family != b.ss_family)
		return false;
	if (a.ss_family == AF_INET) {
		const auto &x = reinterpret_cast<const sockaddr_in &>(a);
		const auto &y = reinterpret_cast<const sockaddr_in &>(b);
		return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
	}
	if (a.ss_family == AF_INET6) {
		const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
		const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
		return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
	}
	return a_len == b_len && std::memcmp(&a, &b, size_t(a_len)) == 0;
}

} // namespace

void PWeaveReceiver::IoLoop()
{
	platform::SetCurrentThreadName("pweave_io");
	std::vector<uint8_t> buffer(kReadBufferBytes);
	std::vector<pollfd> polled;
	std::vector<int> path_copies;
	PWeaveReceiverState &s = *state;

	while (!stop_requested) {
		int adb_copy = kInvalidSocket;
		int listen_copy = kInvalidSocket;
		polled.clear();
		path_copies.clear();
		{
			std::lock_guard<std::mutex> lock(s.mutex);
			// Skips closed (negative) descriptors, duplicates such as one socket shared by several
			// paths, and anything past kMaxPolled.
			auto add = [&polled](int fd) {
				if (fd < 0 || polled.size() >= kMaxPolled)
					return;
				for (const auto &p : polled) {
					if (p.fd == fd)
						return;
				}
				polled.push_back({fd, POLLIN, 0});
			};
			add(s.relay_v4_socket);
			add(s.relay_v6_socket);
			add(s.wan_v4_socket);
			add(s.wan_v6_socket);
			add(s.adb_listen_socket);
			add(s.adb_socket);
			for (const auto &ps : s.path_sockets) {
				add(ps.socket);
				if (ps.socket >= 0)
					path_copies.push_back(ps.socket);
			}
			adb_copy = s.adb_socket;
			listen_copy = s.adb_listen_socket;
		}

		// poll rather than select: a busy host process may hand us descriptors above FD_SETSIZE.
		int ready = poll(polled.data(), nfds_t(polled.size()), kPollTimeoutMs);
		const int64_t now = PWeaveNowMs();

		// Every socket is drained, not only the ones poll marked ready; reads are non-blocking, so
		// an idle socket returns at once.
		if (ready > 0) {
			bool listen_readable = false;
			bool adb_readable = false;
			for (const auto &p : polled) {
				if (!(p.revents & (POLLIN | POLLERR | POLLHUP)))
					continue;
				if (p.fd == listen_copy)
					listen_readable = true;
				if (p.fd == adb_copy)
					adb_readable = true;
			}
			std::lock_guard<std::mutex> lock(s.mutex);
			DrainSocket(s.relay_v4_socket, true, buffer.data(), now);
			DrainSocket(s.relay_v6_socket, true, buffer.data(), now);
			DrainSocket(s.wan_v4_socket, false, buffer.data(), now);
			DrainSocket(s.wan_v6_socket, false, buffer.data(), now);
			for (int fd : path_copies)
				DrainSocket(fd, false, buffer.data(), now);
			LoopbackTcpStep(listen_readable, adb_readable, adb_copy, buffer.data(), now);
		}

		// This runs every turn, even after a time-out, so backlogged TCP output keeps draining and
		// missing sequences are given up after gap_wait_ms.
		std::lock_guard<std::mutex> lock(s.mutex);
		FlushTcp();
		s.ring.SkipGaps(now, s.gap_wait_ms);
	}
}

// Reads until the socket would block. On a relay socket, the first sender becomes runtime_addr and
// datagrams from any other address are dropped. Other sockets hand each packet to HandleDatagram.
void PWeaveReceiver::DrainSocket(int sock, bool relay, uint8_t *buf, int64_t now)
{
	if (sock < 0)
		return;
	PWeaveReceiverState &s = *state;
	for (;;) {
		sockaddr_storage from{};
		socklen_t from_len = sizeof(from);
		// The header goes in front of the datagram without a copy.
		uint8_t *dst = relay ? buf + kPWeaveHeaderSize : buf;
		size_t room = relay ? kReadBufferBytes - kPWeaveHeaderSize : kReadBufferBytes;
		ssize_t n = recvfrom(sock, dst, room, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
		if (n <= 0)
			return;
		if (!relay) {
			HandleDatagram(sock, false, reinterpret_cast<const sockaddr *>(&from), from_len, buf, size_t(n),
				       now);
			continue;
		}

		if (!s.has_runtime_addr) {
			s.runtime_addr = from;
			s.runtime_addr_len = int32_t(from_len);
			s.has_runtime_addr = true;
		} else if (!SameAddress(from, from_len, s.runtime_addr, socklen_t(s.runtime_addr_len))) {
			continue;
		}

		PWeaveHeader h;
		h.packet_type = kPWeaveData;
		h.session_id = s.config.session_id;
		// One sequence number per forwarded datagram, so copies sent on several paths carry the
		// same number.
		h.sequence = s.tx_seq++;
		h.timestamp_ms = uint32_t(now);
		// Payloads up to kPWeaveRedundantMaxPayload are flagged redundant and sent on every live
		// path. Larger ones go only on the live path with the lowest path_id.
		const bool small = size_t(n) <= kPWeaveRedundantMaxPayload;
		h.flags = small ? kPWeaveFlagRedundant : 0;
		const size_t pkt_len = kPWeaveHeaderSize + size_t(n);

		// Sorting by path_id makes the choice for large payloads independent of the order in which
		// paths registered.
		PathState *live[256];
		size_t live_count = 0;
		for (auto &p : s.paths) {
			if (PathLiveForSending(now, p.last_seen_ms) && p.socket >= 0)
				live[live_count++] = &p;
		}
		std::sort(live, live + live_count,
			  [](const PathState *a, const PathState *b) { return a->path_id < b->path_id; });
		for (size_t i = 0; i < live_count; ++i) {
			PathState &p = *live[i];
			h.path_id = p.path_id;
			// Only path_id changes between copies, so the header is re-encoded in place in front
			// of the same payload.
			EncodePWeaveHeader(h, buf);
			if (p.is_tcp)
				SendTcpFrame(p.socket, buf, pkt_len);
			else if (p.addr_len > 0)
				sendto(p.socket, buf, pkt_len, MSG_DONTWAIT,
				       reinterpret_cast<const sockaddr *>(&p.addr), socklen_t(p.addr_len));
			if (!small)
				break;
		}
	}
}

void PWeaveReceiver::HandleDatagram(int sock, bool is_tcp, const sockaddr *from, socklen_t from_len,
				    const uint8_t *data, size_t len, int64_t now)
{
	PWeaveReceiverState &s = *state;
	PWeaveHeader h;
	if (!ParsePWeaveHeader(data, len, h) || h.session_id != s.config.session_id)
		return;

	// A HELLO must carry the session token right after the header. It is the only packet that
	// creates an entry in path_index.
	if (h.packet_type == kPWeaveHello) {
		if (len < kPWeaveHeaderSize + kPWeaveTokenSize ||
		    std::memcmp(data + kPWeaveHeaderSize, s.token, kPWeaveTokenSize) != 0)
			return;
		// path_index maps a path_id to its slot in paths and is negative when unknown. A repeated
		// HELLO reuses the slot and refreshes the path.
		int16_t &idx = s.path_index[h.path_id];
		if (idx < 0) {
			idx = int16_t(s.paths.size());
			s.paths.emplace_back();
		}
		PathState &p = s.paths[size_t(idx)];
		p.path_id = h.path_id;
		p.is_tcp = is_tcp;
		p.socket = sock;
		if (!is_tcp && from && from_len > 0) {
			std::memcpy(&p.addr, from, from_len);
			p.addr_len = int32_t(from_len);
		}
		p.last_seen_ms = now;
		if (p.window_start_ms == 0)
			p.window_start_ms = now;
		// If any path with an id below 3 was seen recently enough, gaps are waited on for 10 ms;
		// otherwise for 28 ms.
		bool near = false;
		for (const auto &q : s.paths) {
			if (q.path_id < 3 && PathCountsForShortWait(now, q.last_seen_ms))
				near = true;
		}
		s.gap_wait_ms = near ? 10 : 28;
		auto ack = BuildPWeaveHelloAck(s.config.session_id, h, s.token);
		SendToPath(is_tcp, sock, from, from_len, ack.data(), ack.size());
		return;
	}
	if (h.packet_type == kPWeavePunch)
		return;

	int16_t idx = s.path_index[h.path_id];
	if (idx < 0)
		return;
	PathState &p = s.paths[size_t(idx)];
	// The path follows the transport of its latest packet: socket and framing go together, or
	// relayed DATA would be written unframed into the TCP stream (or framed into a datagram).
	p.socket = sock;
	p.is_tcp = is_tcp;
	if (!is_tcp && from && from_len > 0) {
		std::memcpy(&p.addr, from, from_len);
		p.addr_len = int32_t(from_len);
	}
	p.last_seen_ms = now;
	p.packets += 1;
	p.bytes += len;
	p.window_bytes += len;
	UpdatePathRate(p, now);

	// The probe ack carries the path's running totals, which already include this probe.
	if (h.packet_type == kPWeaveProbe) {
		auto ack = BuildPWeaveProbeAck(s.config.session_id, h, data, len, p.packets, p.bytes);
		SendToPath(is_tcp, sock, from, from_len, ack.data(), ack.size());
	} else if (h.packet_type == kPWeaveData && len > kPWeaveHeaderSize) {
		s.ring.Insert(h.sequence, data + kPWeaveHeaderSize, len - kPWeaveHeaderSize, now,
			      (h.flags & kPWeaveFlagRedundant) != 0);
	}
}

void PWeaveReceiver::SendToPath(bool is_tcp, int sock, const sockaddr *to, socklen_t to_len, const uint8_t *pkt,
				size_t len)
{
	if (sock < 0)
		return;
	if (is_tcp)
		SendTcpFrame(sock, pkt, len);
	else if (to && to_len > 0)
		sendto(sock, pkt, len, MSG_DONTWAIT, to, to_len);
}

// Writes a big-endian 16-bit length followed by the packet. Only the current adb connection is
// written to, and lengths outside kPWeaveMinFrame..kPWeaveMaxFrame are dropped.
void PWeaveReceiver::SendTcpFrame(int sock, const uint8_t *pkt, size_t len)
{
	PWeaveReceiverState &s = *state;
	if (sock < 0 || sock != s.adb_socket || len < kPWeaveMinFrame || len > kPWeaveMaxFrame)
		return;
	uint8_t prefix[2];
	WriteBe16(prefix, uint16_t(len));
	// While earlier bytes are still waiting, the frame is queued behind them to keep frames in
	// order. A frame that would push the backlog past the limit is dropped whole.
	if (!s.tcp_out.empty()) {
		if (s.tcp_out.size() + len + 2 > kMaxTcpBacklog)
			return;
		s.tcp_out.insert(s.tcp_out.end(), prefix, prefix + 2);
		s.tcp_out.insert(s.tcp_out.end(), pkt, pkt + len);
		FlushTcp();
		return;
	}
	iovec iov[2] = {{prefix, 2}, {const_cast<uint8_t *>(pkt), len}};
	msghdr msg{};
	msg.msg_iov = iov;
	msg.msg_iovlen = 2;
	// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Any error other than would-block
	// drops this frame.
	ssize_t n = sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (n < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return;
		n = 0;
	}
	// Keep the unsent rest so the next frame does not land in the middle of this one.
	size_t sent = size_t(n);
	// Example: if sendmsg writes 50 bytes of a 100-byte packet, both prefix bytes are out and body
	// bytes 48 to 99 are queued. If it writes 1 byte, the second prefix byte and the whole body
	// are queued.
	if (sent < 2)
		s.tcp_out.insert(s.tcp_out.end(), prefix + sent, prefix + 2);
	size_t body_sent = sent > 2 ? sent - 2 : 0;
	if (body_sent < len)
		s.tcp_out.insert(s.tcp_out.end(), pkt + body_sent, pkt + len);
}

// Makes one non-blocking send per call and removes from the front whatever was written; on an
// error the backlog is kept for the next turn.
void PWeaveReceiver::FlushTcp()
{
	PWeaveReceiverState &s = *state;
	if (s.tcp_out.empty() || s.adb_socket < 0)
		return;
	ssize_t n = send(s.adb_socket, s.tcp_out.data(), s.tcp_out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
	if (n > 0)
		s.tcp_out.erase(s.tcp_out.begin(), s.tcp_out.begin() + n);
}

void PWeaveReceiver::CloseAdbSocket()
{
	PWeaveReceiverState &s = *state;
	// Paths registered over this connection must not write into a later one that reuses the handle.
	for (auto &p : s.paths) {
		if (p.is_tcp && p.socket == s.adb_socket)
			p.socket = kInvalidSocket;
	}
	CloseSocket(s.adb_socket);
	// Half-read input frames and queued output belong to the old connection and would break the
	// framing of a new one.
	s.tcp_buffer.Clear();
	s.tcp_out.clear();
}

// A pending accept takes precedence, and data on the connection then waits for the next turn.
void PWeaveReceiver::LoopbackTcpStep(bool listen_readable, bool adb_readable, int adb_copy, uint8_t *buf, int64_t now)
{
	PWeaveReceiverState &s = *state;
	if (listen_readable && s.adb_listen_socket >= 0) {
		int conn = accept4(s.adb_listen_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (conn >= 0) {
			int one = 1;
			setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
			SetSocketOptions(conn);
			// A new connection replaces any old one. CloseAdbSocket detaches the TCP paths that
			// used the old connection.
			if (s.adb_socket >= 0)
				CloseAdbSocket();
			s.adb_socket = conn;
			s.tcp_buffer.Clear();
			s.tcp_out.clear();
		}
		return;
	}
	// Reads only when the polled connection is still the current one, so a stale readiness flag is
	// never acted on.
	if (!adb_readable || adb_copy < 0 || adb_copy != s.adb_socket)
		return;

	bool closed = false;
	for (;;) {
		ssize_t n = recv(s.adb_socket, buf, kReadBufferBytes, MSG_DONTWAIT);
		if (n == 0) {
			closed = true;
			break;
		}
		if (n < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
				closed = true;
			break;
		}
		s.tcp_buffer.Append(buf, size_t(n));
	}
	// Whole frames that arrived before the phone closed are still handled.
	const int sock = s.adb_socket;
	s.tcp_buffer.Extract(
	    [&](const uint8_t *frame, size_t len) { HandleDatagram(sock, true, nullptr, 0, frame, len, now); });
	if (closed)
		CloseAdbSocket();
}

// Sends to the address of the first relay datagram, using the IPv6 relay socket for an IPv6
// address when that socket is open and the IPv4 one otherwise. Nothing is sent before that address
// is known.
void PWeaveReceiver::DeliverToRuntime(const uint8_t *data, size_t len)
{
	PWeaveReceiverState &s = *state;
	if (!s.has_runtime_addr)
		return;
	int sock = s.relay_v4_socket;
	if (s.runtime_addr.ss_family == AF_INET6 && s.relay_v6_socket >= 0)
		sock = s.relay_v6_socket;
	if (sock < 0)
		return;
	sendto(sock, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&s.runtime_addr),
	       socklen_t(s.runtime_addr_len));
}

// For each endpoint whose ip parses as IPv4 or IPv6 and has an open WAN socket of that family,
// sends four punches. Other endpoints are skipped, and nothing is sent once the receiver is not
// running.
void PWeaveReceiver::SendPunches(const std::vector<BondEndpoint> &endpoints)
{
	PWeaveReceiverState &s = *state;
	std::lock_guard<std::mutex> lock(s.mutex);
	if (!running)
		return;
	auto punch = BuildPWeavePunch(s.config.session_id);
	for (const auto &ep : endpoints) {
		sockaddr_storage to{};
		socklen_t to_len = 0;
		int sock = kInvalidSocket;
		in_addr a4{};
		in6_addr a6{};
		if (inet_pton(AF_INET, ep.ip.c_str(), &a4) == 1 && s.wan_v4_socket >= 0) {
			auto &sin = reinterpret_cast<sockaddr_in &>(to);
			sin.sin_family = AF_INET;
			sin.sin_addr = a4;
			sin.sin_port = htons(ep.port);
			to_len = sizeof(sockaddr_in);
			sock = s.wan_v4_socket;
		} else if (inet_pton(AF_INET6, ep.ip.c_str(), &a6) == 1 && s.wan_v6_socket >= 0) {
			auto &sin6 = reinterpret_cast<sockaddr_in6 &>(to);
			sin6.sin6_family = AF_INET6;
			sin6.sin6_addr = a6;
			sin6.sin6_port = htons(ep.port);
			to_len = sizeof(sockaddr_in6);
			sock = s.wan_v6_socket;
		} else {
			continue;
		}
		for (int i = 0; i < 4; ++i)
			sendto(sock, punch.data(), punch.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
			       to_len);
	}
}

BondTelemetry PWeaveReceiver::GetTelemetry() const
{
	PWeaveReceiverState &s = *state;
	std::lock_guard<std::mutex> lock(s.mutex);
	return MakeBondTelemetry(running, s.ring.delivered(), s.ring.skipped(), s.ring.duplicates(), s.paths,
				 PWeaveNowMs());
}

} // namespace relmux
