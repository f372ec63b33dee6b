/*
 * Builds and parses a fixed 16-byte big-endian packet header followed by a payload, and moves such
 * packets over sockets. Path wraps one connected socket, either UDP or loopback TCP. Over TCP each
 * packet is prefixed with a 2-byte length and reassembled from stream_. Phone stamps HELLO, PROBE
 * and DATA packets with its session_ and token_, and Open sends a HELLO, then waits for the
 * HELLO_ACK that echoes it. RuntimeSocket is a loopback UDP socket on a kernel-chosen port that
 * exchanges raw datagrams by port number.
 */
#include "pweave_phone.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace pweave_phone {

namespace {

// Big-endian, high byte first: Put16(v, 0x1234) appends 0x12 then 0x34.
void Put16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back(uint8_t(x >> 8));
	v.push_back(uint8_t(x));
}

void Put32(std::vector<uint8_t> &v, uint32_t x)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		v.push_back(uint8_t(x >> shift));
}

// Reads four big-endian bytes; the caller must guarantee p has at least four readable bytes.
uint32_t Get32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Requests 4 MiB (4 << 20 = 4194304 bytes) each way; results are ignored, so the kernel's limit
// decides what is granted.
void BigBuffers(int fd)
{
	int size = 4 << 20;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// Monotonic milliseconds, usable for deadlines; Data and Open truncate it to 32 bits for
// timestamp_ms.
int64_t NowMs()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		   std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

} // namespace

// Header offsets: 0–1 'P','W', 2 version 1, 3 type, 4–5 session, 6 path_id, 7 flags, 8–11
// sequence, 12–15 timestamp_ms, then the payload.
std::vector<uint8_t> Encode(const Packet &p)
{
	std::vector<uint8_t> v;
	v.reserve(16 + p.payload.size());
	v.push_back('P');
	v.push_back('W');
	v.push_back(1);
	v.push_back(p.type);
	Put16(v, p.session);
	v.push_back(p.path_id);
	v.push_back(p.flags);
	Put32(v, p.sequence);
	Put32(v, p.timestamp_ms);
	v.insert(v.end(), p.payload.begin(), p.payload.end());
	return v;
}

// Fails on fewer than 16 bytes or a wrong magic or version; exactly 16 bytes yields an empty
// payload.
bool Decode(const uint8_t *d, size_t len, Packet &out)
{
	if (len < 16 || d[0] != 'P' || d[1] != 'W' || d[2] != 1)
		return false;
	out.type = d[3];
	out.session = uint16_t((d[4] << 8) | d[5]);
	out.path_id = d[6];
	out.flags = d[7];
	out.sequence = Get32(d + 8);
	out.timestamp_ms = Get32(d + 12);
	out.payload.assign(d + 16, d + len);
	return true;
}

// The 2-byte big-endian length prefix is what Path::Receive reads back to split the TCP stream.
std::vector<uint8_t> Frame(const std::vector<uint8_t> &packet)
{
	std::vector<uint8_t> v;
	Put16(v, uint16_t(packet.size()));
	v.insert(v.end(), packet.begin(), packet.end());
	return v;
}

// Only exactly 32 hex digits give a 16-byte token; any other length or an unparsable pair gives an
// empty vector.
std::vector<uint8_t> TokenFromHex(const std::string &hex)
{
	if (hex.size() != 32)
		return {};
	std::vector<uint8_t> out;
	for (size_t i = 0; i < 32; i += 2) {
		unsigned v = 0;
		if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1)
			return {};
		out.push_back(uint8_t(v));
	}
	return out;
}

Path::~Path()
{
	Close();
}

// Resets fd_ to -1, so calling Close again or destroying the Path afterwards does not close the
// descriptor twice.
void Path::Close()
{
	if (fd_ >= 0)
		close(fd_);
	fd_ = -1;
}

std::unique_ptr<Path> Path::Udp(uint8_t path_id, const std::string &ip, uint16_t port, const std::string &local_ip)
{
	// The family is chosen by whether ip contains ':'; local_ip is bound only in the IPv4 branch.
	bool v6 = ip.find(':') != std::string::npos;
	int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return nullptr;
	BigBuffers(fd);
	sockaddr_storage to{};
	socklen_t to_len = 0;
	if (v6) {
		auto &s6 = reinterpret_cast<sockaddr_in6 &>(to);
		s6.sin6_family = AF_INET6;
		s6.sin6_port = htons(port);
		inet_pton(AF_INET6, ip.c_str(), &s6.sin6_addr);
		to_len = sizeof(sockaddr_in6);
	} else {
		auto &s4 = reinterpret_cast<sockaddr_in &>(to);
		s4.sin_family = AF_INET;
		s4.sin_port = htons(port);
		inet_pton(AF_INET, ip.c_str(), &s4.sin_addr);
		to_len = sizeof(sockaddr_in);
		if (!local_ip.empty()) {
			sockaddr_in local{};
			local.sin_family = AF_INET;
			inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr);
			bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local));
		}
	}
	// Connecting the UDP socket fixes its peer, so send and recv need no address and the kernel
	// drops datagrams from other peers.
	if (connect(fd, reinterpret_cast<sockaddr *>(&to), to_len) != 0) {
		close(fd);
		return nullptr;
	}
	return std::unique_ptr<Path>(new Path(path_id, false, fd));
}

std::unique_ptr<Path> Path::Tcp(uint8_t path_id, uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return nullptr;
	BigBuffers(fd);
	int one = 1;
	// Disables Nagle's delay so small framed packets leave immediately.
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
		close(fd);
		return nullptr;
	}
	return std::unique_ptr<Path>(new Path(path_id, true, fd));
}

bool Path::SendRaw(const std::vector<uint8_t> &bytes)
{
	if (fd_ < 0)
		return false;
	size_t off = 0;
	// An empty UDP send still runs once and emits a zero-length datagram, while an empty TCP send
	// sends nothing and succeeds. UDP gets one send that succeeds only if the whole datagram went
	// out; TCP repeats partial writes. MSG_NOSIGNAL turns a closed peer into an error instead of
	// SIGPIPE.
	while (off < bytes.size() || (bytes.empty() && !tcp_)) {
		ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
		if (n < 0)
			return false;
		if (!tcp_)
			return size_t(n) == bytes.size();
		off += size_t(n);
	}
	return true;
}

bool Path::Send(const Packet &p)
{
	auto bytes = Encode(p);
	return SendRaw(tcp_ ? Frame(bytes) : bytes);
}

bool Path::SendBatch(const std::vector<std::vector<uint8_t>> &packets)
{
	if (packets.empty())
		return true;
	// Over TCP, all frames are joined into one buffer and written with a single SendRaw.
	if (tcp_) {
		std::vector<uint8_t> all;
		for (const auto &p : packets) {
			auto f = Frame(p);
			all.insert(all.end(), f.begin(), f.end());
		}
		return SendRaw(all);
	}
	std::vector<mmsghdr> msgs(packets.size());
	std::vector<iovec> iovs(packets.size());
	for (size_t i = 0; i < packets.size(); ++i) {
		iovs[i] = {const_cast<uint8_t *>(packets[i].data()), packets[i].size()};
		msgs[i] = {};
		msgs[i].msg_hdr.msg_iov = &iovs[i];
		msgs[i].msg_hdr.msg_iovlen = 1;
	}
	size_t done = 0;
	// sendmmsg may accept fewer messages than offered, so the loop resumes at the first unsent
	// one.
	while (done < msgs.size()) {
		int n = sendmmsg(fd_, msgs.data() + done, unsigned(msgs.size() - done), 0);
		if (n <= 0)
			return false;
		done += size_t(n);
	}
	return true;
}

bool Path::ReadMore(int timeout_ms)
{
	// Appends one recv of up to 64 KiB to stream_; it returns false on timeout, error or peer
	// close (n == 0).
	pollfd p{fd_, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return false;
	uint8_t buf[65536];
	ssize_t n = recv(fd_, buf, sizeof(buf), 0);
	if (n <= 0)
		return false;
	stream_.insert(stream_.end(), buf, buf + n);
	return true;
}

bool Path::Receive(Packet &out, int timeout_ms)
{
	if (fd_ < 0)
		return false;
	const int64_t deadline = NowMs() + timeout_ms;
	// A UDP datagram that fails Decode is skipped and waiting continues; negative time left
	// becomes 0, so poll only checks.
	if (!tcp_) {
		for (;;) {
			int left = int(deadline - NowMs());
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, left < 0 ? 0 : left) <= 0)
				return false;
			uint8_t buf[65536];
			ssize_t n = recv(fd_, buf, sizeof(buf), 0);
			if (n < 0)
				return false;
			if (Decode(buf, size_t(n), out))
				return true;
		}
	}
	// For example, with stream_ starting 00 14 the frame is 20 bytes, and 22 bytes must be
	// buffered. Such a frame is consumed even when Decode rejects it, and the next frame is then
	// tried.
	for (;;) {
		if (stream_.size() >= 2) {
			size_t len = (size_t(stream_[0]) << 8) | stream_[1];
			if (stream_.size() >= len + 2) {
				bool ok = Decode(stream_.data() + 2, len, out);
				stream_.erase(stream_.begin(), stream_.begin() + ptrdiff_t(len + 2));
				if (ok)
					return true;
				continue;
			}
		}
		int left = int(deadline - NowMs());
		if (left < 0 || !ReadMore(left))
			return false;
	}
}

Packet Phone::Hello(uint8_t path_id, uint32_t timestamp_ms) const
{
	Packet p;
	p.type = HELLO;
	p.session = session_;
	p.path_id = path_id;
	p.timestamp_ms = timestamp_ms;
	p.payload = token_;
	return p;
}

Packet Phone::Probe(uint8_t path_id, uint32_t sequence, uint32_t timestamp_ms, bool with_id, uint32_t probe_id) const
{
	Packet p;
	p.type = PROBE;
	p.session = session_;
	p.path_id = path_id;
	p.sequence = sequence;
	p.timestamp_ms = timestamp_ms;
	if (with_id)
		Put32(p.payload, probe_id);
	return p;
}

Packet Phone::Data(uint8_t path_id, uint32_t sequence, const std::vector<uint8_t> &payload, bool redundant) const
{
	Packet p;
	p.type = DATA;
	p.session = session_;
	p.path_id = path_id;
	p.flags = redundant ? 1 : 0;
	p.sequence = sequence;
	p.timestamp_ms = uint32_t(NowMs());
	p.payload = payload;
	return p;
}

bool Phone::Open(Path &path, int timeout_ms) const
{
	// OR-ing in 1 makes ts odd, so it is never zero. For example, a low word of 1000 becomes 1001,
	// and the ack must echo it.
	const uint32_t ts = uint32_t(NowMs()) | 1u;
	if (!path.Send(Hello(path.id(), ts)))
		return false;
	const int64_t deadline = NowMs() + timeout_ms;
	Packet ack;
	while (NowMs() < deadline) {
		if (!path.Receive(ack, int(deadline - NowMs())))
			return false;
		// Each field must match; any other packet is ignored until the deadline.
		if (ack.type == HELLO_ACK && ack.session == session_ && ack.path_id == path.id() &&
		    ack.timestamp_ms == ts && ack.payload == token_ && ack.sequence == 0 && ack.flags == 0)
			return true;
	}
	return false;
}

RuntimeSocket::RuntimeSocket()
{
	fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	BigBuffers(fd_);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
	socklen_t len = sizeof(a);
	getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
	port_ = ntohs(a.sin_port);
}

RuntimeSocket::~RuntimeSocket()
{
	if (fd_ >= 0)
		close(fd_);
}

// from_port is optional and receives the sender's port when given.
bool RuntimeSocket::Receive(std::vector<uint8_t> &out, int timeout_ms, uint16_t *from_port)
{
	pollfd p{fd_, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return false;
	uint8_t buf[65536];
	sockaddr_in from{};
	socklen_t from_len = sizeof(from);
	ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
	if (n < 0)
		return false;
	out.assign(buf, buf + n);
	if (from_port)
		*from_port = ntohs(from.sin_port);
	return true;
}

// Sends to the given loopback port and succeeds only if the whole datagram was accepted.
bool RuntimeSocket::SendTo(uint16_t port, const std::vector<uint8_t> &bytes)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
	       ssize_t(bytes.size());
}

} // namespace pweave_phone
