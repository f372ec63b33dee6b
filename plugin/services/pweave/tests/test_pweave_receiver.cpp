// The receiver over real sockets, inside the test's own network namespace: what Start opens and
// advertises, the acceptance rules of the wire format, the runtime-to-phone direction, Stop and
// restarts.

#include "pweave_test_env.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace pweave_phone;
using pweave_test::FindEndpoint;
using pweave_test::PhoneFor;
using relmux::BondConfig;
using relmux::PWeaveReceiver;

const bool kEnv = (pweave_test::InstallEnvironment(), true);

std::string Describe(const BondConfig &c)
{
	std::string s;
	for (const auto &e : c.endpoints)
		s += e.kind + " " + e.ip + ":" + std::to_string(e.port) + " (" + e.label + ")\n";
	return s;
}

TEST(PWeaveStart, AdvertisesEndpointsInOrder)
{
	PWeaveReceiver rx;
	BondConfig before = rx.GetBondConfig();
	EXPECT_EQ(before.session_id, 0);
	EXPECT_TRUE(before.auth_token.empty());
	EXPECT_TRUE(before.endpoints.empty());

	ASSERT_TRUE(pweave_test::StartSettled(rx, 50000, 50100));
	EXPECT_TRUE(rx.IsRunning());
	EXPECT_NE(rx.GetRelayPort(), 0);
	BondConfig c = rx.GetBondConfig();
	EXPECT_NE(c.session_id, 0);
	ASSERT_EQ(c.auth_token.size(), 32u);
	EXPECT_EQ(c.auth_token.find_first_not_of("0123456789abcdef"), std::string::npos);

	ASSERT_EQ(c.endpoints.size(), 5u) << Describe(c);
	const auto &e = c.endpoints;
	EXPECT_EQ(e[0].kind, "usb_udp");
	EXPECT_EQ(e[0].ip, "10.200.1.1");
	EXPECT_EQ(e[0].port, 50000);
	EXPECT_EQ(e[0].label, "USB Ethernet");
	EXPECT_EQ(e[1].kind, "usb_adb_tcp");
	EXPECT_EQ(e[1].ip, "127.0.0.1");
	EXPECT_NE(e[1].port, 0);
	EXPECT_EQ(e[1].label, "USB ADB Cable");
	EXPECT_EQ(e[2].kind, "lan_udp");
	EXPECT_EQ(e[2].ip, "10.200.2.1");
	EXPECT_EQ(e[2].port, 50001);
	EXPECT_EQ(e[2].label, "Wi-Fi LAN");
	// coturn on loopback sees the WAN socket's own address.
	EXPECT_EQ(e[3].kind, "wan_ipv4");
	EXPECT_EQ(e[3].ip, "127.0.0.1");
	EXPECT_EQ(e[3].port, 50002);
	EXPECT_EQ(e[3].label, "Internet IPv4");
	EXPECT_EQ(e[4].kind, "wan_ipv6");
	EXPECT_EQ(e[4].ip, "2001:db8:1::1");
	EXPECT_NE(e[4].port, 0);
	EXPECT_EQ(e[4].label, "Direct IPv6");
	rx.Stop();
	EXPECT_FALSE(rx.IsRunning());
	EXPECT_EQ(rx.GetRelayPort(), 0);
	// The last start's advertisement survives Stop.
	BondConfig after = rx.GetBondConfig();
	EXPECT_EQ(after.session_id, c.session_id);
	EXPECT_EQ(after.auth_token, c.auth_token);
	EXPECT_EQ(after.endpoints.size(), 5u);
}

// The namespace's ephemeral ports, set for one test and put back after it.
class EphemeralPorts {
public:
	EphemeralPorts(const char *range)
	{
		std::ifstream in(kPath);
		std::getline(in, saved_);
		std::ofstream(kPath) << range << "\n";
	}
	~EphemeralPorts()
	{
		if (!saved_.empty())
			std::ofstream(kPath) << saved_ << "\n";
	}
	std::string Current() const
	{
		std::ifstream in(kPath);
		std::string line;
		std::getline(in, line);
		return line;
	}

private:
	static constexpr const char *kPath = "/proc/sys/net/ipv4/ip_local_port_range";
	std::string saved_;
};

TEST(PWeaveStart, PortWindow)
{
	// Below every window here: a port from outside a window then never equals its start by chance.
	EphemeralPorts ephemeral("32768\t49999");
	ASSERT_EQ(ephemeral.Current(), "32768\t49999");
	struct Case {
		uint16_t min, max;
		int usb, lan, wan; // expected ports; -1: any ephemeral port outside the window start
	};
	const Case cases[] = {
	    {50000, 50100, 50000, 50001, 50002},
	    {65500, 65535, 65500, 65501, 65502},
	    // A window of one port: the start never moves, so the WAN socket on the any-address
	    // finds it taken and falls back to an ephemeral port.
	    {50010, 50010, 50010, 50010, -1},
	    {0, 50100, -1, -1, -1},
	    {50100, 50000, -1, -1, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
		PWeaveReceiver rx;
		ASSERT_TRUE(pweave_test::StartSettled(rx, c.min, c.max));
		BondConfig cfg = rx.GetBondConfig();
		const auto *usb = FindEndpoint(cfg, "usb_udp");
		const auto *lan = FindEndpoint(cfg, "lan_udp");
		const auto *wan = FindEndpoint(cfg, "wan_ipv4");
		ASSERT_TRUE(usb && lan && wan) << Describe(cfg);
		auto check = [&](const relmux::BondEndpoint *ep, int want) {
			EXPECT_NE(ep->port, 0);
			if (want >= 0) {
				EXPECT_EQ(ep->port, want) << ep->kind;
			} else if (c.min != 0) {
				EXPECT_NE(ep->port, c.min) << ep->kind;
			}
		};
		check(usb, c.usb);
		check(lan, c.lan);
		check(wan, c.wan);
	}
}

TEST(PWeaveStart, WithoutStunAnswerNoWanIpv4)
{
	auto net_port = pweave_test::TheNet().stun->port();
	// Nothing listens on the port after coturn's.
	relmux::SetPWeaveStunServer({"127.0.0.1", uint16_t(net_port + 7)});
	PWeaveReceiver rx;
	ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
	relmux::SetPWeaveStunServer({"127.0.0.1", net_port});
	BondConfig c = rx.GetBondConfig();
	EXPECT_EQ(FindEndpoint(c, "wan_ipv4"), nullptr) << Describe(c);
	EXPECT_NE(FindEndpoint(c, "usb_udp"), nullptr);
}

TEST(PWeaveStart, SixteenEndpointsAtMostWanIpv6DroppedFirst)
{
	std::string cmd;
	for (int i = 0; i < 20; ++i)
		cmd += "ip addr add 2001:db8:1::" + std::to_string(100 + i) + "/64 dev wlan0 nodad && ";
	ASSERT_TRUE(pweave_phone::Run(cmd + "true"));
	PWeaveReceiver rx;
	ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
	BondConfig c = rx.GetBondConfig();
	std::string del;
	for (int i = 0; i < 20; ++i)
		del += "ip addr del 2001:db8:1::" + std::to_string(100 + i) + "/64 dev wlan0; ";
	pweave_phone::Run(del);
	ASSERT_EQ(c.endpoints.size(), 16u) << Describe(c);
	EXPECT_EQ(c.endpoints[0].kind, "usb_udp");
	EXPECT_EQ(c.endpoints[1].kind, "usb_adb_tcp");
	EXPECT_EQ(c.endpoints[2].kind, "lan_udp");
	EXPECT_EQ(c.endpoints[3].kind, "wan_ipv4");
	std::set<uint16_t> v6_ports;
	for (size_t i = 4; i < 16; ++i) {
		EXPECT_EQ(c.endpoints[i].kind, "wan_ipv6");
		v6_ports.insert(c.endpoints[i].port);
	}
	EXPECT_EQ(v6_ports.size(), 1u); // every IPv6 address shares the one socket
}

TEST(PWeaveStart, ReverseForwardThroughAdbOnPath)
{
	auto &adb = *pweave_test::TheNet().adb;
	size_t before = adb.Lines().size();
	PWeaveReceiver rx;
	ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
	BondConfig cfg = rx.GetBondConfig();
	const auto *ep = FindEndpoint(cfg, "usb_adb_tcp");
	ASSERT_NE(ep, nullptr);
	ASSERT_TRUE(adb.WaitForLines(before + 1, 10000));
	std::string port = std::to_string(ep->port);
	EXPECT_EQ(adb.Lines().at(before), "reverse tcp:" + port + " tcp:" + port);
}

TEST(PWeaveStart, StopJoinsTheThreadAndClosesEverySocket)
{
	auto count_io = [] {
		auto names = ThreadNames();
		return std::count(names.begin(), names.end(), "pweave_io");
	};
	PWeaveReceiver rx;
	// A first round lets the resolver and OpenSSL open what they keep for the process.
	ASSERT_TRUE(pweave_test::StartSettled(rx, 50000, 50100));
	rx.Stop();
	auto fds_before = OpenFds();

	ASSERT_TRUE(pweave_test::StartSettled(rx, 50000, 50100));
	// The thread names itself first thing; give it a moment to run.
	for (int i = 0; i < 500 && count_io() == 0; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(count_io(), 1);
	// An accepted loopback connection is closed too.
	auto tcp = Path::Tcp(1, FindEndpoint(rx.GetBondConfig(), "usb_adb_tcp")->port);
	ASSERT_TRUE(tcp);
	ASSERT_TRUE(PhoneFor(rx.GetBondConfig()).Open(*tcp));
	EXPECT_GT(OpenFds().size(), fds_before.size() + 6);
	rx.Stop();
	tcp.reset();
	EXPECT_EQ(count_io(), 0);
	EXPECT_EQ(OpenFds(), fds_before);
	rx.Stop(); // twice is harmless
	PWeaveReceiver never_started;
	never_started.Stop();
}

TEST(PWeaveStart, RestartMakesNewSessionAndDropsTheOldOne)
{
	PWeaveReceiver rx;
	RuntimeSocket runtime;
	ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
	BondConfig old_cfg = rx.GetBondConfig();
	BondConfig cfg;
	// The session id is 16 random bits: retry on the rare equal draw.
	for (int i = 0; i < 5; ++i) {
		rx.Stop();
		ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
		cfg = rx.GetBondConfig();
		if (cfg.session_id != old_cfg.session_id)
			break;
	}
	ASSERT_NE(cfg.session_id, old_cfg.session_id);
	EXPECT_NE(cfg.auth_token, old_cfg.auth_token);
	rx.SetRuntimeAddress("127.0.0.1", runtime.port());

	Phone old_phone = PhoneFor(old_cfg);
	Phone phone = PhoneFor(cfg);
	auto path = Path::Udp(0, "10.200.1.1", FindEndpoint(cfg, "usb_udp")->port);
	ASSERT_TRUE(path);
	// The old session's HELLO gets no answer: the first answer is the new session's.
	ASSERT_TRUE(path->Send(old_phone.Hello(0, 111)));
	ASSERT_TRUE(path->Send(phone.Hello(0, 222)));
	Packet reply;
	ASSERT_TRUE(path->Receive(reply, 2000));
	EXPECT_EQ(reply.type, HELLO_ACK);
	EXPECT_EQ(reply.session, cfg.session_id);
	EXPECT_EQ(reply.timestamp_ms, 222u);
	// On the now registered path, old-session DATA is still dropped.
	ASSERT_TRUE(path->Send(old_phone.Data(0, 1, {'o', 'l', 'd'}, false)));
	ASSERT_TRUE(path->Send(phone.Data(0, 1, {'n', 'e', 'w'}, false)));
	std::vector<uint8_t> got;
	ASSERT_TRUE(runtime.Receive(got, 2000));
	EXPECT_EQ(got, (std::vector<uint8_t>{'n', 'e', 'w'}));
	// Start on a running receiver stops it first: one I/O thread, a new token, paths forgotten.
	ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
	BondConfig again = rx.GetBondConfig();
	EXPECT_NE(again.auth_token, cfg.auth_token);
	auto names = ThreadNames();
	EXPECT_LE(std::count(names.begin(), names.end(), "pweave_io"), 1);
	EXPECT_EQ(rx.GetTelemetry().paths.size(), 0u);
}

TEST(PWeaveStart, RuntimeAddressParsing)
{
	PWeaveReceiver rx;
	RuntimeSocket runtime;
	ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
	BondConfig cfg = rx.GetBondConfig();
	Phone phone = PhoneFor(cfg);
	auto path = Path::Udp(0, "10.200.1.1", FindEndpoint(cfg, "usb_udp")->port);
	ASSERT_TRUE(phone.Open(*path));
	// Neither literal: ignored, the address set before stays.
	rx.SetRuntimeAddress("127.0.0.1", runtime.port());
	rx.SetRuntimeAddress("runtime.example", 9);
	ASSERT_TRUE(path->Send(phone.Data(0, 7, {1, 2, 3}, false)));
	std::vector<uint8_t> got;
	ASSERT_TRUE(runtime.Receive(got, 2000));
	EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
	// IPv6 runtime addresses are served from the IPv6 relay socket.
	int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	socklen_t len = sizeof(a);
	getsockname(v6, reinterpret_cast<sockaddr *>(&a), &len);
	rx.SetRuntimeAddress("::1", ntohs(a.sin6_port));
	ASSERT_TRUE(path->Send(phone.Data(0, 8, {4, 5}, false)));
	pollfd p{v6, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 2000), 1);
	uint8_t buf[16];
	EXPECT_EQ(recv(v6, buf, sizeof(buf), 0), 2);
	close(v6);
}

} // namespace
