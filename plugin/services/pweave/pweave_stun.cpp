/*
 * Finds the receiver's public IPv4 endpoint with a single STUN Binding exchange and parses the
 * reply. The server address lives in a mutex-guarded global, so readers get a copy while tests
 * replace it. StunBinding resolves the host, sends one 20-byte request with a random transaction
 * id and waits once for an answer. The parser then rejects any reply that does not echo that id.
 */
#include "services/pweave/pweave_stun.hpp"

#include "services/pweave/pweave_packet.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <mutex>

#include "platform/name_lookup.hpp"

namespace relmux {

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr int kStunWaitMs = 180;
// The receiver starts on the signaling thread: a DNS server that does not answer may cost it
// this much, never the resolver's own retries.
constexpr auto kStunLookupLimit = std::chrono::milliseconds(1000);

std::mutex g_server_mutex;
StunServer g_server{NORVANE_PWEAVE_STUN_HOST, 3478};

} // namespace

StunServer GetPWeaveStunServer()
{
	std::lock_guard<std::mutex> lock(g_server_mutex);
	return g_server;
}

void SetPWeaveStunServer(const StunServer &server)
{
	std::lock_guard<std::mutex> lock(g_server_mutex);
	g_server = server;
}

bool ParseStunBindingResponse(const uint8_t *data, size_t len, const uint8_t *transaction_id, std::string &ip,
			      uint16_t &port)
{
	// 0x0101 is a Binding Success Response. The 12 bytes after the magic cookie must match the
	// request's transaction id.
	if (len < 20 || ReadBe16(data) != 0x0101 || ReadBe32(data + 4) != kMagicCookie ||
	    std::memcmp(data + 8, transaction_id, 12) != 0)
		return false;
	// The declared body length is clamped to the bytes actually received. A result below 24 leaves
	// no room for even one attribute header after the 20-byte header.
	size_t end = std::min(size_t(20) + ReadBe16(data + 2), len);
	if (end < 24)
		return false;
	size_t pos = 20;
	while (end - pos >= 4) {
		uint16_t type = ReadBe16(data + pos);
		uint16_t alen = ReadBe16(data + pos + 2);
		if (pos + 4 + alen > end)
			return false;
		const uint8_t *value = data + pos + 4;
		// value[1] == 1 selects the IPv4 family; IPv6 mapped addresses are passed over.
		if ((type == 0x0020 || type == 0x0001) && alen >= 8 && value[1] == 1) {
			uint16_t p = ReadBe16(value + 2);
			uint32_t a = ReadBe32(value + 4);
			if (type == 0x0020) {
				// XOR-MAPPED-ADDRESS hides the port behind the cookie's top 16 bits and the
				// address behind the whole cookie.
				p ^= 0x2112;
				a ^= kMagicCookie;
			}
			in_addr addr;
			addr.s_addr = htonl(a);
			char text[INET_ADDRSTRLEN] = {};
			if (!inet_ntop(AF_INET, &addr, text, sizeof(text)))
				return false;
			ip = text;
			port = p;
			return true;
		}
		// Attribute values are padded to 4 bytes, so a length of 5 advances 4 + 8 = 12 bytes.
		size_t step = 4 + ((size_t(alen) + 3) & ~size_t(3));
		if (step > end - pos)
			break;
		pos += step;
	}
	return false;
}

bool StunBinding(int sock, const std::string &host, uint16_t port, std::string &ip, uint16_t &mapped_port)
{
	if (sock < 0 || host.empty())
		return false;
	std::vector<platform::ResolvedAddress> found;
	if (platform::LookupHost(host, port, SOCK_DGRAM, AF_INET, kStunLookupLimit, nullptr, &found) !=
	    platform::LookupStatus::Ok)
		return false;

	uint8_t request[20] = {};
	WriteBe16(request, 0x0001);
	WriteBe16(request + 2, 0);
	WriteBe32(request + 4, kMagicCookie);
	if (RAND_bytes(request + 8, 12) != 1)
		return false;
	// Only the first resolved address is tried.
	ssize_t sent = sendto(sock, request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&found[0].addr),
			      found[0].length);
	if (sent != ssize_t(sizeof(request)))
		return false;

	pollfd pfd{sock, POLLIN, 0};
	if (poll(&pfd, 1, kStunWaitMs) <= 0)
		return false;
	uint8_t answer[512];
	// Only the first datagram to arrive is parsed. A packet from any other sender makes the call
	// fail rather than wait again.
	ssize_t n = recv(sock, answer, sizeof(answer), 0);
	if (n <= 0)
		return false;
	return ParseStunBindingResponse(answer, size_t(n), request + 8, ip, mapped_port);
}

} // namespace relmux
