// The STUN server's name lookup on a receiver start, when DNS does not answer. Runs in its own
// network and mount namespaces, where /etc/resolv.conf names a socket of this test that reads
// queries and answers none.
#include "services/pweave/pweave_stun.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

int BoundUdp(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(port);
	if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

TEST(PWeaveStunLookup, ADnsServerThatNeverAnswersCostsTheReceiverAboutASecond)
{
	const int dns = BoundUdp(53);
	ASSERT_GE(dns, 0);
	const int sock = BoundUdp(0);
	ASSERT_GE(sock, 0);

	std::string ip;
	uint16_t port = 0;
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(relmux::StunBinding(sock, "stun.example.org", 3478, ip, port));
	const auto took =
	    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
	std::printf("[ figures ] STUN binding with a silent DNS server gave up after %lld ms\n",
		    static_cast<long long>(took.count()));
	// The resolver on its own would wait 2 x 5 s.
	EXPECT_LT(took, std::chrono::seconds(5));

	char query[512];
	EXPECT_GT(recv(dns, query, sizeof(query), MSG_DONTWAIT), 0) << "the lookup went to the silent server";
	close(sock);
	close(dns);
}

} // namespace
