// The wire rules over real sockets: every packet the phone may send, on a UDP path and on the
// length-framed TCP path, and what comes back; then the runtime-to-phone direction.

#include "pweave_test_env.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace pweave_phone;
using pweave_test::FindEndpoint;
using pweave_test::PhoneFor;
using relmux::BondConfig;
using relmux::PWeaveReceiver;

const bool kEnv = (pweave_test::InstallEnvironment(), true);

using Bytes = std::vector<uint8_t>;

struct Reply {
	uint8_t type;
	uint32_t probe_id; // PROBE_ACK only
};

// One row: what the phone sends on its path, what must come back, and what the path's totals and
// the runtime must show afterwards.
struct Row {
	const char *name;
	bool tcp;
	bool register_first; // a valid HELLO opens the path before the row
	std::function<std::vector<Bytes>(const Phone &, uint8_t path, uint32_t seq)> sends;
	std::vector<Reply> replies;
	bool registered_after;
	uint64_t counted_packets;
	uint64_t counted_bytes;
	Bytes delivers; // empty: nothing reaches the runtime
	bool uses_seq;
};

Bytes Enc(const Packet &p)
{
	return Encode(p);
}

Bytes With(Bytes b, size_t at, uint8_t v)
{
	b.at(at) = v;
	return b;
}

Bytes Framed(const Packet &p)
{
	return Frame(Encode(p));
}

Packet Raw(const Phone &ph, uint8_t type, uint8_t path, uint32_t seq, Bytes payload)
{
	Packet p;
	p.type = type;
	p.session = ph.session();
	p.path_id = path;
	p.sequence = seq;
	p.timestamp_ms = 4321;
	p.payload = std::move(payload);
	return p;
}

class Wire : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
		cfg = rx.GetBondConfig();
		rx.SetRuntimeAddress("127.0.0.1", runtime.port());
	}

	// The next packet on the path, skipping nothing.
	bool Next(Path &path, Packet &out, int timeout_ms = 3000) { return path.Receive(out, timeout_ms); }

	// Sends probes until one is answered (a TCP resynchronisation may swallow the first) and
	// checks that it is the first reply at all, with the path's totals.
	void ExpectMarker(const Phone &phone, Path &path, uint64_t packets, uint64_t bytes)
	{
		for (int attempt = 0; attempt < 10; ++attempt) {
			uint32_t id = 0x7000 + marker_++;
			ASSERT_TRUE(path.Send(phone.Probe(path.id(), 1, 9, true, id)));
			Packet reply;
			if (!Next(path, reply, 500))
				continue;
			ASSERT_EQ(reply.type, PROBE_ACK) << "an earlier packet was answered";
			ASSERT_GE(reply.payload.size(), 20u);
			uint32_t got_id = (uint32_t(reply.payload[0]) << 24) | (reply.payload[1] << 16) |
					  (reply.payload[2] << 8) | reply.payload[3];
			EXPECT_EQ(got_id, id) << "an earlier probe was answered";
			auto word = [&](size_t off) {
				return (uint32_t(reply.payload[off]) << 24) | (reply.payload[off + 1] << 16) |
				       (reply.payload[off + 2] << 8) | reply.payload[off + 3];
			};
			EXPECT_EQ(word(8), uint32_t(packets + 1)) << "path packets";
			EXPECT_EQ(word(12), uint32_t(bytes + 20)) << "path bytes";
			return;
		}
		FAIL() << "no probe answered";
	}

	PWeaveReceiver rx;
	RuntimeSocket runtime;
	BondConfig cfg;
	uint32_t marker_ = 0;
};

TEST_F(Wire, AcceptanceRules)
{
	auto hello = [](const Phone &ph, uint8_t path, size_t token_len, int flip_byte, uint16_t session) {
		Packet p = ph.Hello(path, 77);
		p.session = session;
		p.payload.resize(token_len, 0xEE);
		if (flip_byte >= 0)
			p.payload[size_t(flip_byte)] ^= 0x01;
		return Enc(p);
	};
	const Bytes payload = {'p', 'a', 'y'};
	std::vector<Row> rows = {
	    {"hello of 31 bytes",
	     false,
	     false,
	     [&](const Phone &ph, uint8_t p, uint32_t) {
		     return std::vector<Bytes>{hello(ph, p, 15, -1, ph.session())};
	     },
	     {},
	     false,
	     0,
	     0,
	     {},
	     false},
	    {"hello with one token byte wrong",
	     false,
	     false,
	     [&](const Phone &ph, uint8_t p, uint32_t) {
		     return std::vector<Bytes>{hello(ph, p, 16, 15, ph.session())};
	     },
	     {},
	     false,
	     0,
	     0,
	     {},
	     false},
	    {"hello of another session",
	     false,
	     false,
	     [&](const Phone &ph, uint8_t p, uint32_t) {
		     return std::vector<Bytes>{hello(ph, p, 16, -1, uint16_t(ph.session() ^ 0x8000))};
	     },
	     {},
	     false,
	     0,
	     0,
	     {},
	     false},
	    {"hello of 40 bytes, the rest ignored",
	     false,
	     false,
	     [&](const Phone &ph, uint8_t p, uint32_t) {
		     return std::vector<Bytes>{hello(ph, p, 24, -1, ph.session())};
	     },
	     {{HELLO_ACK, 0}},
	     true,
	     0,
	     0,
	     {},
	     false},
	    {"probe without payload echoes its sequence",
	     false,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t) {
		     return std::vector<Bytes>{Enc(ph.Probe(p, 4242, 55, false, 0))};
	     },
	     {{PROBE_ACK, 4242}},
	     true,
	     1,
	     16,
	     {},
	     false},
	    {"probe with an id",
	     false,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t) {
		     return std::vector<Bytes>{Enc(ph.Probe(p, 1, 55, true, 0xABCDEF01))};
	     },
	     {{PROBE_ACK, 0xABCDEF01}},
	     true,
	     1,
	     20,
	     {},
	     false},
	    {"data of 16 bytes counts and delivers nothing",
	     false,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t s) { return std::vector<Bytes>{Enc(ph.Data(p, s, {}, false))}; },
	     {},
	     true,
	     1,
	     16,
	     {},
	     false},
	    {"data with payload",
	     false,
	     true,
	     [&](const Phone &ph, uint8_t p, uint32_t s) {
		     return std::vector<Bytes>{Enc(ph.Data(p, s, payload, false))};
	     },
	     {},
	     true,
	     1,
	     19,
	     payload,
	     true},
	    {"version 2",
	     false,
	     true,
	     [&](const Phone &ph, uint8_t p, uint32_t s) {
		     return std::vector<Bytes>{With(Enc(ph.Data(p, s, payload, false)), 2, 2)};
	     },
	     {},
	     true,
	     0,
	     0,
	     {},
	     false},
	    {"magic in the wrong byte order",
	     false,
	     true,
	     [&](const Phone &ph, uint8_t p, uint32_t s) {
		     return std::vector<Bytes>{With(With(Enc(ph.Data(p, s, payload, false)), 0, 'W'), 1, 'P')};
	     },
	     {},
	     true,
	     0,
	     0,
	     {},
	     false},
	    {"data of another session",
	     false,
	     true,
	     [&](const Phone &ph, uint8_t p, uint32_t s) {
		     Packet d = ph.Data(p, s, payload, false);
		     d.session ^= 0x0101;
		     return std::vector<Bytes>{Enc(d)};
	     },
	     {},
	     true,
	     0,
	     0,
	     {},
	     false},
	    {"15 bytes",
	     false,
	     true,
	     [&](const Phone &ph, uint8_t p, uint32_t s) {
		     Bytes b = Enc(ph.Data(p, s, {}, false));
		     b.resize(15);
		     return std::vector<Bytes>{b};
	     },
	     {},
	     true,
	     0,
	     0,
	     {},
	     false},
	    {"punch from the phone is ignored",
	     false,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t) {
		     return std::vector<Bytes>{Enc(Raw(ph, PUNCH, p, 0, {1, 2}))};
	     },
	     {},
	     true,
	     0,
	     0,
	     {},
	     false},
	    {"other types count and do nothing else",
	     false,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t) {
		     std::vector<Bytes> v;
		     for (uint8_t t : {0, 3, 5, 7, 255})
			     v.push_back(Enc(Raw(ph, t, p, 0, {})));
		     return v;
	     },
	     {},
	     true,
	     5,
	     80,
	     {},
	     false},
	    {"probe on a path without hello",
	     false,
	     false,
	     [](const Phone &ph, uint8_t p, uint32_t) { return std::vector<Bytes>{Enc(ph.Probe(p, 1, 1, false, 0))}; },
	     {},
	     false,
	     0,
	     0,
	     {},
	     false},
	    {"data on a path without hello",
	     false,
	     false,
	     [&](const Phone &ph, uint8_t p, uint32_t s) {
		     return std::vector<Bytes>{Enc(ph.Data(p, s, payload, false))};
	     },
	     {},
	     false,
	     0,
	     0,
	     {},
	     false},
	    {"tcp: a length of 16 carries a header-only probe",
	     true,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t) {
		     return std::vector<Bytes>{Framed(ph.Probe(p, 31337, 5, false, 0))};
	     },
	     {{PROBE_ACK, 31337}},
	     true,
	     1,
	     16,
	     {},
	     false},
	    {"tcp: two frames in one write",
	     true,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t) {
		     Bytes b = Framed(ph.Probe(p, 0, 5, true, 0x11));
		     Bytes c = Framed(ph.Probe(p, 0, 5, true, 0x22));
		     b.insert(b.end(), c.begin(), c.end());
		     return std::vector<Bytes>{b};
	     },
	     {{PROBE_ACK, 0x11}, {PROBE_ACK, 0x22}},
	     true,
	     2,
	     40,
	     {},
	     false},
	    {"tcp: one frame over three writes",
	     true,
	     true,
	     [&](const Phone &ph, uint8_t p, uint32_t s) {
		     Bytes f = Framed(ph.Data(p, s, payload, false));
		     return std::vector<Bytes>{Bytes(f.begin(), f.begin() + 1), Bytes(f.begin() + 1, f.begin() + 9),
					       Bytes(f.begin() + 9, f.end())};
	     },
	     {},
	     true,
	     1,
	     19,
	     payload,
	     true},
	    {"tcp: length 15 empties the buffer",
	     true,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t) {
		     Bytes b = {0, 15};
		     b.resize(17, 0x5A);
		     Bytes probe = Framed(ph.Probe(p, 0, 5, true, 0x33));
		     b.insert(b.end(), probe.begin(), probe.end());
		     return std::vector<Bytes>{b};
	     },
	     {},
	     true,
	     0,
	     0,
	     {},
	     false},
	    {"tcp: length 65001 empties the buffer",
	     true,
	     true,
	     [](const Phone &ph, uint8_t p, uint32_t) {
		     Bytes b = {0xFD, 0xE9};
		     b.resize(200, 0x5A);
		     Bytes probe = Framed(ph.Probe(p, 0, 5, true, 0x44));
		     b.insert(b.end(), probe.begin(), probe.end());
		     return std::vector<Bytes>{b};
	     },
	     {},
	     true,
	     0,
	     0,
	     {},
	     false},
	};

	Phone phone = PhoneFor(cfg);
	const uint16_t udp_port = FindEndpoint(cfg, "usb_udp")->port;
	auto tcp = Path::Tcp(1, FindEndpoint(cfg, "usb_adb_tcp")->port);
	ASSERT_TRUE(tcp);
	ASSERT_TRUE(phone.Open(*tcp));
	uint64_t tcp_packets = 0, tcp_bytes = 0;
	uint32_t seq = 1;
	uint8_t next_udp_id = 10;
	// The ring starts at the first DATA: deliver one so that every row's DATA is in order.
	{
		auto first = Path::Udp(9, "10.200.1.1", udp_port);
		ASSERT_TRUE(phone.Open(*first));
		ASSERT_TRUE(first->Send(phone.Data(9, seq++, {0}, false)));
		Bytes got;
		ASSERT_TRUE(runtime.Receive(got, 3000));
	}

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		std::unique_ptr<Path> udp;
		Path *path = tcp.get();
		uint64_t base_packets = 0, base_bytes = 0;
		if (row.tcp) {
			base_packets = tcp_packets;
			base_bytes = tcp_bytes;
		} else {
			udp = Path::Udp(next_udp_id++, "10.200.1.1", udp_port);
			ASSERT_TRUE(udp);
			path = udp.get();
			if (row.register_first) {
				ASSERT_TRUE(phone.Open(*path));
			}
		}
		for (const auto &bytes : row.sends(phone, path->id(), seq)) {
			ASSERT_TRUE(path->SendRaw(bytes));
			if (row.tcp)
				std::this_thread::sleep_for(std::chrono::milliseconds(5)); // invites split reads
		}
		if (row.uses_seq)
			++seq;
		for (const auto &want : row.replies) {
			Packet reply;
			ASSERT_TRUE(Next(*path, reply)) << "no reply";
			EXPECT_EQ(reply.type, want.type);
			EXPECT_EQ(reply.session, cfg.session_id);
			EXPECT_EQ(reply.path_id, path->id());
			EXPECT_EQ(reply.flags, 0);
			if (want.type == HELLO_ACK) {
				EXPECT_EQ(reply.payload, phone.token());
				EXPECT_EQ(reply.sequence, 0u);
				EXPECT_EQ(reply.timestamp_ms, 77u);
			} else {
				ASSERT_EQ(reply.payload.size(), 20u);
				uint32_t id = (uint32_t(reply.payload[0]) << 24) | (reply.payload[1] << 16) |
					      (reply.payload[2] << 8) | reply.payload[3];
				EXPECT_EQ(id, want.probe_id);
				EXPECT_EQ(reply.timestamp_ms, row.tcp ? 5u : 55u);
			}
		}
		if (!row.registered_after) {
			// Still unknown: a probe is dropped, so the first answer is the HELLO's.
			ASSERT_TRUE(path->Send(phone.Probe(path->id(), 1, 1, true, 0x6666)));
			ASSERT_TRUE(path->Send(phone.Hello(path->id(), 88)));
			Packet reply;
			ASSERT_TRUE(Next(*path, reply));
			EXPECT_EQ(reply.type, HELLO_ACK) << "the path answered before its HELLO";
		}
		ExpectMarker(phone, *path, base_packets + row.counted_packets, base_bytes + row.counted_bytes);
		if (row.tcp) {
			tcp_packets = base_packets + row.counted_packets + 1;
			tcp_bytes = base_bytes + row.counted_bytes + 20;
		}
		// What reaches the runtime: the row's payload if any, then the marker DATA.
		Bytes marker = {'m', uint8_t(seq)};
		ASSERT_TRUE(path->Send(phone.Data(path->id(), seq++, marker, false)));
		if (row.tcp) {
			tcp_packets += 1;
			tcp_bytes += 18;
		}
		Bytes got;
		if (!row.delivers.empty()) {
			ASSERT_TRUE(runtime.Receive(got, 3000));
			EXPECT_EQ(got, row.delivers);
		}
		ASSERT_TRUE(runtime.Receive(got, 3000));
		EXPECT_EQ(got, marker);
	}
	EXPECT_EQ(rx.GetTelemetry().skipped, 0u);
}

// Runtime to phone: small datagrams on every live path with the redundant flag, large ones once
// on the live path with the lowest id, one transmit sequence per datagram.
TEST_F(Wire, RuntimeToPhone)
{
	PWeaveReceiver fresh; // a receiver that has not been told the runtime's address
	ASSERT_TRUE(pweave_test::StartSettled(fresh, 0, 0));
	BondConfig c = fresh.GetBondConfig();
	Phone phone = PhoneFor(c);
	auto lan = Path::Udp(3, "10.200.2.1", FindEndpoint(c, "lan_udp")->port);
	auto usb = Path::Udp(0, "10.200.1.1", FindEndpoint(c, "usb_udp")->port);
	auto tcp = Path::Tcp(1, FindEndpoint(c, "usb_adb_tcp")->port);
	ASSERT_TRUE(lan && usb && tcp);
	ASSERT_TRUE(phone.Open(*lan));
	ASSERT_TRUE(phone.Open(*usb));
	ASSERT_TRUE(phone.Open(*tcp));
	Path *paths[] = {usb.get(), tcp.get(), lan.get()};

	RuntimeSocket rt;
	RuntimeSocket intruder;
	const uint16_t relay = fresh.GetRelayPort();
	auto expect_data = [&](Path &p, uint32_t seq, const Bytes &payload, uint8_t flags) {
		Packet got;
		ASSERT_TRUE(p.Receive(got, 3000)) << "path " << int(p.id());
		EXPECT_EQ(got.type, DATA);
		EXPECT_EQ(got.session, c.session_id);
		EXPECT_EQ(got.path_id, p.id());
		EXPECT_EQ(got.flags, flags);
		EXPECT_EQ(got.sequence, seq) << "path " << int(p.id());
		EXPECT_EQ(got.payload, payload);
	};

	// The first datagram's source becomes the runtime's address.
	Bytes small(256, 0x61), large(257, 0x62), tiny = {0x63};
	ASSERT_TRUE(rt.SendTo(relay, small));
	for (Path *p : paths)
		expect_data(*p, 1, small, 1);
	ASSERT_TRUE(rt.SendTo(relay, large));
	expect_data(*usb, 2, large, 0);
	// Another address is not tunnelled, and uses no sequence number.
	ASSERT_TRUE(intruder.SendTo(relay, Bytes(10, 0x66)));
	ASSERT_TRUE(rt.SendTo(relay, tiny));
	// Paths 1 and 3 never saw 2; nobody saw the intruder's datagram.
	for (Path *p : paths)
		expect_data(*p, 3, tiny, 1);

	// Path 0 stays live for 2 s after it was last heard, so a large datagram still goes there
	// alone (the phone has closed it: nobody reads it) and the other paths never see 4.
	usb->Close();
	ASSERT_TRUE(rt.SendTo(relay, large));
	ASSERT_TRUE(rt.SendTo(relay, small));
	expect_data(*tcp, 5, small, 1);
	expect_data(*lan, 5, small, 1);

	// And the phone's DATA goes to the runtime's address only.
	ASSERT_TRUE(lan->Send(phone.Data(3, 1, {9, 9}, false)));
	Bytes got;
	uint16_t from = 0;
	ASSERT_TRUE(rt.Receive(got, 3000, &from));
	EXPECT_EQ(got, (Bytes{9, 9}));
	EXPECT_EQ(from, relay);
}

TEST_F(Wire, KnownRuntimeAddressFiltersRelayTraffic)
{
	Phone phone = PhoneFor(cfg);
	auto usb = Path::Udp(0, "10.200.1.1", FindEndpoint(cfg, "usb_udp")->port);
	ASSERT_TRUE(phone.Open(*usb));
	RuntimeSocket intruder;
	// The runtime's address was set before any relay datagram: the intruder's first datagram is
	// not taken as the runtime's.
	ASSERT_TRUE(intruder.SendTo(rx.GetRelayPort(), Bytes(20, 0x66)));
	ASSERT_TRUE(runtime.SendTo(rx.GetRelayPort(), Bytes(20, 0x67)));
	Packet got;
	ASSERT_TRUE(usb->Receive(got, 3000));
	EXPECT_EQ(got.sequence, 1u);
	EXPECT_EQ(got.payload, Bytes(20, 0x67));
}

TEST_F(Wire, PunchesAndTelemetry)
{
	Phone phone = PhoneFor(cfg);
	RuntimeSocket v4_target;
	int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	socklen_t len = sizeof(a);
	getsockname(v6, reinterpret_cast<sockaddr *>(&a), &len);

	rx.SendPunches({{"wan_ipv4", "phone.example", 9, ""},
			{"wan_ipv4", "127.0.0.1", v4_target.port(), ""},
			{"wan_ipv6", "::1", ntohs(a.sin6_port), ""}});
	uint16_t wan_port = FindEndpoint(cfg, "wan_ipv4")->port;
	for (int i = 0; i < 4; ++i) {
		Bytes got;
		uint16_t from = 0;
		ASSERT_TRUE(v4_target.Receive(got, 3000, &from));
		Packet p;
		ASSERT_TRUE(Decode(got.data(), got.size(), p));
		EXPECT_EQ(got.size(), 16u);
		EXPECT_EQ(p.type, PUNCH);
		EXPECT_EQ(p.session, cfg.session_id);
		EXPECT_EQ(p.path_id, 3);
		EXPECT_EQ(from, wan_port);
		pollfd pf{v6, POLLIN, 0};
		ASSERT_EQ(poll(&pf, 1, 3000), 1);
		uint8_t buf[64];
		EXPECT_EQ(recv(v6, buf, sizeof(buf), 0), 16);
	}

	auto usb = Path::Udp(0, "10.200.1.1", FindEndpoint(cfg, "usb_udp")->port);
	auto lan = Path::Udp(3, "10.200.2.1", FindEndpoint(cfg, "lan_udp")->port);
	ASSERT_TRUE(phone.Open(*usb));
	ASSERT_TRUE(phone.Open(*lan));
	ASSERT_TRUE(usb->Send(phone.Data(0, 100, {1}, false)));
	Bytes delivered;
	ASSERT_TRUE(runtime.Receive(delivered, 3000));
	// The same datagram again on the other path: late and marked redundant, so a duplicate.
	ASSERT_TRUE(lan->Send(phone.Data(3, 100, {1}, true)));
	ASSERT_TRUE(lan->Send(phone.Probe(3, 0, 0, false, 0)));
	Packet ack;
	ASSERT_TRUE(lan->Receive(ack, 3000));
	auto t = rx.GetTelemetry();
	EXPECT_TRUE(t.running);
	EXPECT_TRUE(t.bonded);
	EXPECT_EQ(t.delivered, 1u);
	EXPECT_EQ(t.duplicates, 1u);
	ASSERT_EQ(t.paths.size(), 2u);
	EXPECT_EQ(t.paths[0].label, "USB Ethernet");
	EXPECT_EQ(t.paths[1].label, "Wi-Fi");
	EXPECT_EQ(t.paths[1].packets, 2u);
	EXPECT_EQ(t.paths[1].bytes, 33u);
	EXPECT_EQ(t.status_text.rfind("BONDED (USB Ethernet + Wi-Fi): ", 0), 0u) << t.status_text;

	rx.Stop();
	t = rx.GetTelemetry();
	EXPECT_FALSE(t.running);
	EXPECT_EQ(t.status_text, "Idle");
	EXPECT_EQ(t.delivered, 1u);
	// A stopped receiver sends no punches.
	rx.SendPunches({{"wan_ipv4", "127.0.0.1", v4_target.port(), ""}});
	Bytes got;
	EXPECT_FALSE(v4_target.Receive(got, 200));
	close(v6);
}

} // namespace

namespace {

// A path registered over UDP whose latest packet came over the TCP connection is served there,
// framed; and back over UDP once it is heard there again.
TEST_F(Wire, PathFollowsTheTransportOfItsLatestPacket)
{
	Phone phone = PhoneFor(cfg);
	auto udp = Path::Udp(6, "10.200.1.1", FindEndpoint(cfg, "usb_udp")->port);
	auto tcp = Path::Tcp(6, FindEndpoint(cfg, "usb_adb_tcp")->port);
	ASSERT_TRUE(udp && tcp);
	ASSERT_TRUE(phone.Open(*udp));
	ASSERT_TRUE(tcp->Send(phone.Probe(6, 1, 2, true, 0x600)));
	Packet got;
	ASSERT_TRUE(tcp->Receive(got, 3000));
	EXPECT_EQ(got.type, PROBE_ACK);

	ASSERT_TRUE(runtime.SendTo(rx.GetRelayPort(), Bytes(30, 0x31)));
	ASSERT_TRUE(tcp->Receive(got, 3000));
	EXPECT_EQ(got.type, DATA);
	EXPECT_EQ(got.sequence, 1u);
	EXPECT_EQ(got.payload, Bytes(30, 0x31));

	ASSERT_TRUE(udp->Send(phone.Probe(6, 1, 2, true, 0x601)));
	ASSERT_TRUE(udp->Receive(got, 3000));
	EXPECT_EQ(got.type, PROBE_ACK);
	ASSERT_TRUE(runtime.SendTo(rx.GetRelayPort(), Bytes(30, 0x32)));
	ASSERT_TRUE(udp->Receive(got, 3000));
	EXPECT_EQ(got.type, DATA);
	EXPECT_EQ(got.sequence, 2u);
}

} // namespace

namespace {

// The phone's next loopback connection replaces the previous one, which is closed; half a frame
// left on the old connection does not leak into the new one.
TEST_F(Wire, NewLoopbackConnectionReplacesTheOld)
{
	Phone phone = PhoneFor(cfg);
	const uint16_t port = FindEndpoint(cfg, "usb_adb_tcp")->port;
	auto first = Path::Tcp(1, port);
	ASSERT_TRUE(first);
	ASSERT_TRUE(phone.Open(*first));
	Bytes half = Frame(Encode(phone.Probe(1, 0, 0, true, 0x1)));
	half.resize(7);
	ASSERT_TRUE(first->SendRaw(half));

	auto second = Path::Tcp(1, port);
	ASSERT_TRUE(second);
	ASSERT_TRUE(phone.Open(*second));
	// The old connection was closed by the receiver.
	Packet got;
	EXPECT_FALSE(first->Receive(got, 3000));

	ASSERT_TRUE(runtime.SendTo(rx.GetRelayPort(), Bytes(12, 0x44)));
	ASSERT_TRUE(second->Receive(got, 3000));
	EXPECT_EQ(got.type, DATA);
	EXPECT_EQ(got.path_id, 1);
	EXPECT_EQ(got.payload, Bytes(12, 0x44));
	ASSERT_TRUE(second->Send(phone.Probe(1, 5, 6, true, 0x2)));
	ASSERT_TRUE(second->Receive(got, 3000));
	EXPECT_EQ(got.type, PROBE_ACK);
}

} // namespace
