#pragma once

// The phone's side of the multipath tunnel, as the camera app speaks it: written from the wire
// format alone, sharing no code with the receiver, so the tests check one against the other.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pweave_phone {

enum Type : uint8_t { DATA = 1, HELLO = 2, HELLO_ACK = 3, PROBE = 4, PROBE_ACK = 5, PUNCH = 6 };

struct Packet {
	uint8_t type = 0;
	uint16_t session = 0;
	uint8_t path_id = 0;
	uint8_t flags = 0;
	uint32_t sequence = 0;
	uint32_t timestamp_ms = 0;
	std::vector<uint8_t> payload;
};

// Header fields in network order, then the payload.
std::vector<uint8_t> Encode(const Packet &p);
// Any buffer of 16 bytes or more with "PW" and version 1.
bool Decode(const uint8_t *data, size_t len, Packet &out);
// 2-byte big-endian length, then the bytes.
std::vector<uint8_t> Frame(const std::vector<uint8_t> &packet);
// The auth_token text of bond_config as 16 bytes; empty when malformed.
std::vector<uint8_t> TokenFromHex(const std::string &hex);

// One path towards the receiver: a UDP socket aimed at one endpoint, or the TCP connection to
// the loopback listener with its length framing.
class Path {
public:
	~Path();
	Path(const Path &) = delete;
	Path &operator=(const Path &) = delete;

	// UDP path from an optional local address (empty: any) to ip:port.
	static std::unique_ptr<Path> Udp(uint8_t path_id, const std::string &ip, uint16_t port,
					 const std::string &local_ip = "");
	static std::unique_ptr<Path> Tcp(uint8_t path_id, uint16_t port);

	uint8_t id() const { return id_; }
	bool tcp() const { return tcp_; }
	int fd() const { return fd_; }

	// UDP: one datagram. TCP: the bytes go on the stream as they are (no framing added).
	bool SendRaw(const std::vector<uint8_t> &bytes);
	// One packet, framed on TCP.
	bool Send(const Packet &p);
	// Many packets in one system call (sendmmsg on UDP, one write of all frames on TCP).
	bool SendBatch(const std::vector<std::vector<uint8_t>> &packets);
	// Next packet, waiting at most timeout_ms; false on time-out or a closed connection.
	bool Receive(Packet &out, int timeout_ms);
	void Close();

private:
	Path(uint8_t id, bool tcp, int fd) : id_(id), tcp_(tcp), fd_(fd) {}
	bool ReadMore(int timeout_ms);

	uint8_t id_;
	bool tcp_;
	int fd_;
	std::vector<uint8_t> stream_;
};

// A phone that knows the receiver's current session id and token.
class Phone {
public:
	Phone(uint16_t session, std::vector<uint8_t> token) : session_(session), token_(std::move(token)) {}

	Packet Hello(uint8_t path_id, uint32_t timestamp_ms = 0) const;
	Packet Probe(uint8_t path_id, uint32_t sequence, uint32_t timestamp_ms, bool with_id, uint32_t probe_id) const;
	Packet Data(uint8_t path_id, uint32_t sequence, const std::vector<uint8_t> &payload, bool redundant) const;

	// Sends HELLO on the path and waits (bounded) for a HELLO_ACK that echoes token and time.
	bool Open(Path &path, int timeout_ms = 2000) const;

	uint16_t session() const { return session_; }
	const std::vector<uint8_t> &token() const { return token_; }

private:
	uint16_t session_;
	std::vector<uint8_t> token_;
};

// A UDP socket standing in for the media runtime's socket.
class RuntimeSocket {
public:
	RuntimeSocket();
	~RuntimeSocket();
	uint16_t port() const { return port_; }
	int fd() const { return fd_; }
	// Next datagram within timeout_ms, and its source port; false on time-out.
	bool Receive(std::vector<uint8_t> &out, int timeout_ms, uint16_t *from_port = nullptr);
	bool SendTo(uint16_t port, const std::vector<uint8_t> &bytes);

private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

} // namespace pweave_phone
