// Pure parts of the multipath receiver: header, framing, STUN answers, adapter rules, endpoint
// order, the reorder ring and the telemetry text.

#include "services/pweave/pweave_endpoints.hpp"
#include "services/pweave/pweave_packet.hpp"
#include "services/pweave/pweave_reorder.hpp"
#include "services/pweave/pweave_stun.hpp"
#include "services/pweave/pweave_telemetry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relmux {
namespace {

// Turns a brace list of ints and chars into bytes, each cut to its low 8 bits, so expected wire
// images can mix letters such as 'P' with numbers.
std::vector<uint8_t> Bytes(std::initializer_list<int> v)
{
	std::vector<uint8_t> out;
	for (int b : v)
		out.push_back(uint8_t(b));
	return out;
}

TEST(PWeavePacket, HeaderIsBigEndianWithMagicAndVersion)
{
	PWeaveHeader h{kPWeaveData, 0xBEEF, 7, 1, 0x01020304, 0xA0B0C0D0};
	uint8_t out[16];
	EncodePWeaveHeader(h, out);
	// The layout pinned here: magic 'P','W' at 0-1, version 1 at 2, session at 4-5, path 7 at 6,
	// sequence at 8-11 and timestamp at 12-15, all big-endian, with the one-byte type and flags in
	// bytes 3 and 7.
	EXPECT_EQ(std::vector<uint8_t>(out, out + 16),
		  Bytes({'P', 'W', 1, 1, 0xBE, 0xEF, 7, 1, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
	PWeaveHeader back;
	ASSERT_TRUE(ParsePWeaveHeader(out, 16, back));
	EXPECT_EQ(back.session_id, 0xBEEF);
	EXPECT_EQ(back.sequence, 0x01020304u);
	EXPECT_EQ(back.timestamp_ms, 0xA0B0C0D0u);
	// One byte short of the 16-byte header fails although every byte present is valid.
	EXPECT_FALSE(ParsePWeaveHeader(out, 15, back));
	out[2] = 2;
	EXPECT_FALSE(ParsePWeaveHeader(out, 16, back));
	out[2] = 1;
	// The version is restored first so that this case fails on the swapped magic alone.
	out[0] = 'W';
	out[1] = 'P';
	EXPECT_FALSE(ParsePWeaveHeader(out, 16, back));
}

TEST(PWeavePacket, RepliesCarryEchoedFields)
{
	uint8_t token[16];
	for (int i = 0; i < 16; ++i)
		token[i] = uint8_t(0xF0 + i);
	PWeaveHeader hello{kPWeaveHello, 9, 4, 1, 55, 1234};
	// The HELLO_ACK is the header plus the 16-byte token; it keeps the HELLO's path 4 and
	// timestamp 1234 but clears flags and sequence.
	auto ack = BuildPWeaveHelloAck(9, hello, token);
	ASSERT_EQ(ack.size(), 32u);
	PWeaveHeader h;
	ASSERT_TRUE(ParsePWeaveHeader(ack.data(), ack.size(), h));
	EXPECT_EQ(h.packet_type, kPWeaveHelloAck);
	EXPECT_EQ(h.path_id, 4);
	EXPECT_EQ(h.flags, 0);
	EXPECT_EQ(h.sequence, 0u);
	EXPECT_EQ(h.timestamp_ms, 1234u);
	EXPECT_EQ(0, memcmp(ack.data() + 16, token, 16));

	// Given only the session, a punch is stamped with path id 3, zero sequence and timestamp, and
	// no payload.
	auto punch = BuildPWeavePunch(9);
	ASSERT_EQ(punch.size(), 16u);
	ASSERT_TRUE(ParsePWeaveHeader(punch.data(), punch.size(), h));
	EXPECT_EQ(h.packet_type, kPWeavePunch);
	EXPECT_EQ(h.path_id, 3);
	EXPECT_EQ(h.sequence, 0u);
	EXPECT_EQ(h.timestamp_ms, 0u);

	// The probe id comes from the payload when it has 4 bytes, else from the sequence.
	std::vector<uint8_t> probe(20);
	PWeaveHeader ph{kPWeaveProbe, 9, 2, 0, 77, 5000};
	EncodePWeaveHeader(ph, probe.data());
	WriteBe32(probe.data() + 16, 0xCAFE);
	// The last two arguments are the path's packet and byte counts: 0x100000003 goes out as its
	// low 32 bits, 3, at offset 24, and 40 at offset 28, after the echoed id 0xCAFE and timestamp
	// 5000.
	auto pa = BuildPWeaveProbeAck(9, ph, probe.data(), probe.size(), 0x100000003ull, 40);
	ASSERT_EQ(pa.size(), 36u);
	EXPECT_EQ(ReadBe32(pa.data() + 8), 77u);
	EXPECT_EQ(ReadBe32(pa.data() + 12), 5000u);
	EXPECT_EQ(ReadBe32(pa.data() + 16), 0xCAFEu);
	EXPECT_EQ(ReadBe32(pa.data() + 20), 5000u);
	EXPECT_EQ(ReadBe32(pa.data() + 24), 3u);
	EXPECT_EQ(ReadBe32(pa.data() + 28), 40u);
	EXPECT_EQ(ReadBe32(pa.data() + 32), 0u);
	// With 19 bytes only 3 follow the header, so the id falls back to the sequence 77.
	auto pa2 = BuildPWeaveProbeAck(9, ph, probe.data(), 19, 1, 19);
	EXPECT_EQ(ReadBe32(pa2.data() + 16), 77u);
}

// Append keeps partial bytes between calls, so a deframer fed piece by piece yields each frame
// only once its last byte arrives; Extract hands out every whole frame buffered so far.
std::vector<std::vector<uint8_t>> Deframe(PWeaveTcpDeframer &d, const std::vector<uint8_t> &in)
{
	std::vector<std::vector<uint8_t>> frames;
	d.Append(in.data(), in.size());
	d.Extract([&](const uint8_t *p, size_t n) { frames.emplace_back(p, p + n); });
	return frames;
}

// A frame is the packet behind a 2-byte big-endian length, so FrameOf(16, ...) is 18 bytes; the
// EXPECT fails the test if the length is refused.
std::vector<uint8_t> FrameOf(size_t len, uint8_t fill)
{
	std::vector<uint8_t> packet(len, fill), out;
	EXPECT_TRUE(FramePWeavePacket(packet.data(), packet.size(), out));
	return out;
}

TEST(PWeaveTcpFraming, SplitAndJoinedFrames)
{
	PWeaveTcpDeframer d;
	auto a = FrameOf(16, 0xAA), b = FrameOf(40, 0xBB);
	std::vector<uint8_t> both = a;
	both.insert(both.end(), b.begin(), b.end());
	// Byte by byte: each frame comes out once it is whole.
	size_t seen = 0;
	// The 60 bytes of a and b, one per call, yield exactly two frames.
	for (uint8_t byte : both)
		seen += Deframe(d, {byte}).size();
	EXPECT_EQ(seen, 2u);
	EXPECT_EQ(d.Buffered(), 0u);
	// Two frames and half a third in one read.
	auto c = FrameOf(100, 0xCC);
	// The chunk stops 50 bytes into c: its length and 48 of its 100 packet bytes, which stay
	// buffered until the remaining 52 arrive.
	std::vector<uint8_t> chunk = both;
	chunk.insert(chunk.end(), c.begin(), c.begin() + 50);
	auto frames = Deframe(d, chunk);
	ASSERT_EQ(frames.size(), 2u);
	EXPECT_EQ(frames[0], std::vector<uint8_t>(16, 0xAA));
	EXPECT_EQ(frames[1], std::vector<uint8_t>(40, 0xBB));
	frames = Deframe(d, std::vector<uint8_t>(c.begin() + 50, c.end()));
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(frames[0], std::vector<uint8_t>(100, 0xCC));
}

TEST(PWeaveTcpFraming, BadLengthDiscardsEverythingBuffered)
{
	struct Case {
		uint16_t length;
		bool accepted;
	};
	// 16 and 65000 are the accepted edges; 15, 65001 and 0 lie outside.
	for (Case c : {Case{15, false}, Case{65001, false}, Case{0, false}, Case{16, true}, Case{65000, true}}) {
		SCOPED_TRACE(c.length);
		PWeaveTcpDeframer d;
		// One read: a 2-byte length, that many 0x11 bytes, then a valid 22-byte frame.
		std::vector<uint8_t> in(2);
		WriteBe16(in.data(), c.length);
		in.resize(2 + c.length, 0x11);
		auto good = FrameOf(20, 0x22);
		in.insert(in.end(), good.begin(), good.end());
		auto frames = Deframe(d, in);
		if (c.accepted) {
			ASSERT_EQ(frames.size(), 2u);
			EXPECT_EQ(frames[0].size(), c.length);
		} else {
			// The good frame that followed in the same read went with the rest.
			EXPECT_TRUE(frames.empty());
			EXPECT_EQ(d.Buffered(), 0u);
			// Framing resumes with the next bytes.
			frames = Deframe(d, good);
			ASSERT_EQ(frames.size(), 1u);
			EXPECT_EQ(frames[0], std::vector<uint8_t>(20, 0x22));
		}
	}
	// The sending side refuses the same out-of-range sizes.
	std::vector<uint8_t> out;
	std::vector<uint8_t> big(65001);
	EXPECT_FALSE(FramePWeavePacket(big.data(), big.size(), out));
	EXPECT_FALSE(FramePWeavePacket(big.data(), 15, out));
}

// --- STUN answers ---

const uint8_t kTxid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A 20-byte header with the type (0x0101, a binding success response, by default), the cookie
// 0x2112A442 and kTxid, then the attributes; the length at offset 2 is written last, once their
// size is known.
std::vector<uint8_t> StunAnswer(const std::vector<std::vector<uint8_t>> &attrs, int type = 0x0101)
{
	std::vector<uint8_t> m(20);
	WriteBe16(m.data(), uint16_t(type));
	WriteBe32(m.data() + 4, 0x2112A442);
	memcpy(m.data() + 8, kTxid, 12);
	for (const auto &a : attrs)
		m.insert(m.end(), a.begin(), a.end());
	WriteBe16(m.data() + 2, uint16_t(m.size() - 20));
	return m;
}

// Family 1 gets an 8-byte value, any other family 20 bytes with only the first 4 address bytes
// set; the XOR form flips the port with 0x2112 and the address with the whole cookie, so port 4000
// (0x0FA0) goes out as 0x2EB2.
std::vector<uint8_t> AddrAttr(uint16_t type, uint8_t family, uint16_t port, uint32_t addr, bool xored)
{
	std::vector<uint8_t> a(4 + (family == 1 ? 8 : 20));
	WriteBe16(a.data(), type);
	WriteBe16(a.data() + 2, uint16_t(a.size() - 4));
	a[5] = family;
	WriteBe16(a.data() + 6, xored ? uint16_t(port ^ 0x2112) : port);
	WriteBe32(a.data() + 8, xored ? addr ^ 0x2112A442 : addr);
	return a;
}

TEST(PWeaveStun, BindingAnswers)
{
	struct Case {
		const char *name;
		std::vector<uint8_t> msg;
		bool ok;
		const char *ip;
		uint16_t port;
	};
	const uint32_t pub = 0xCB007107; // 203.0.113.7
	// Value length 5 is padded with three zeros to 8, so the parser must round up to 4 bytes to
	// reach an attribute after it.
	auto software = Bytes({0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0});
	auto past_end = StunAnswer({AddrAttr(0x0020, 1, 4000, pub, true)});
	// Offset 22 is the first attribute's length; 60 claims far more than the 8 value bytes left in
	// this 32-byte message.
	WriteBe16(past_end.data() + 22, 60);
	auto wrong_tx = StunAnswer({AddrAttr(0x0020, 1, 4000, pub, true)});
	// Byte 19 is the last transaction id byte, so the answer no longer matches kTxid.
	wrong_tx[19] ^= 1;
	std::vector<Case> cases = {
	    {"xor mapped", StunAnswer({AddrAttr(0x0020, 1, 4000, pub, true)}), true, "203.0.113.7", 4000},
	    {"mapped only, taken as it stands", StunAnswer({AddrAttr(0x0001, 1, 4001, pub, false)}), true,
	     "203.0.113.7", 4001},
	    {"ipv6 first, ipv4 xor second",
	     StunAnswer({AddrAttr(0x0020, 2, 1, 0, true), AddrAttr(0x0020, 1, 4002, pub, true)}), true, "203.0.113.7",
	     4002},
	    {"other attribute with padding first", StunAnswer({software, AddrAttr(0x0020, 1, 4003, pub, true)}), true,
	     "203.0.113.7", 4003},
	    {"attribute past the end", past_end, false, "", 0},
	    {"no address attribute", StunAnswer({software}), false, "", 0},
	    {"error response", StunAnswer({AddrAttr(0x0020, 1, 4000, pub, true)}, 0x0111), false, "", 0},
	    {"other transaction", wrong_tx, false, "", 0},
	    {"header only", StunAnswer({}), false, "", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string ip;
		uint16_t port = 0;
		EXPECT_EQ(ParseStunBindingResponse(c.msg.data(), c.msg.size(), kTxid, ip, port), c.ok);
		if (c.ok) {
			EXPECT_EQ(ip, c.ip);
			EXPECT_EQ(port, c.port);
		}
	}
}

// --- adapters and endpoints ---

TEST(PWeaveEndpoints, AdapterWordRules)
{
	// Both checks take the driver description and the friendly name; the RNDIS_HOST and rndis_host
	// rows show that case does not matter.
	struct Case {
		const char *description;
		const char *friendly;
		bool is_virtual;
		bool usb;
	};
	const Case cases[] = {
	    {"RNDIS_HOST", "enp0s20u1", false, true},
	    {"rndis_host", "usb0", false, true},
	    {"cdc_ncm", "enx0a1b2c3d4e5f", false, true},
	    {"cdc_ether", "usb0", false, true},
	    {"r8169", "enp3s0", false, false},
	    {"iwlwifi", "wlan0", false, false},
	    {"veth", "vEthernet (WSL)", true, false},
	    {"bridge", "docker0", true, false},
	    {"tun", "tailscale0", true, false},
	    {"tun", "ZeroTier One", true, false},
	    {"vboxnet", "VirtualBox Host-Only", true, false},
	    {"lo", "Loopback Pseudo-Interface", true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.friendly);
		EXPECT_EQ(IsVirtualAdapter(c.description, c.friendly), c.is_virtual);
		EXPECT_EQ(IsUsbAdapter(c.description, c.friendly), c.usb);
	}
	// An empty needle reports no match, unlike std::string::find, which finds an empty string at
	// position 0.
	EXPECT_FALSE(ContainsNoCase("anything", ""));
	EXPECT_TRUE(ContainsNoCase("Hyper-V Virtual", "hyper-v"));
}

TEST(PWeaveEndpoints, AddressClasses)
{
	struct V4 {
		const char *ip;
		bool priv;
	};
	// Private covers 10/8, 172.16 to 172.31 and 192.168/16, with one step past each edge tested;
	// link-local 169.254 is not private.
	for (V4 c : {V4{"10.0.0.1", true}, V4{"172.16.0.1", true}, V4{"172.31.255.1", true}, V4{"172.32.0.1", false},
		     V4{"172.15.0.1", false}, V4{"192.168.1.1", true}, V4{"192.169.1.1", false},
		     V4{"169.254.3.4", false}, V4{"203.0.113.5", false}}) {
		in_addr a;
		inet_pton(AF_INET, c.ip, &a);
		EXPECT_EQ(IsPrivateIpv4(reinterpret_cast<uint8_t *>(&a)), c.priv) << c.ip;
	}
	struct V6 {
		const char *ip;
		bool global;
	};
	// Global here is 2000:: to 3fff::, documentation addresses included, minus 2001:0::/32;
	// link-local fe80 and unique-local fd00 are not.
	for (V6 c : {V6{"2a02::1", true}, V6{"2001:db8::1", true}, V6{"2001:0:53aa:64c::1", false},
		     V6{"fe80::1", false}, V6{"fd00::1", false}, V6{"3fff::1", true}, V6{"4000::1", false}}) {
		in6_addr a;
		inet_pton(AF_INET6, c.ip, &a);
		EXPECT_EQ(IsGlobalIpv6(reinterpret_cast<uint8_t *>(&a)), c.global) << c.ip;
	}
}

TEST(PWeaveEndpoints, StableOrderAndCap)
{
	std::vector<BondEndpoint> eps;
	eps.push_back({"lan_udp", "192.168.1.2", 1, "Wi-Fi LAN"});
	eps.push_back({"usb_udp", "10.0.0.2", 2, "USB Ethernet"});
	eps.push_back({"lan_udp", "192.168.1.3", 3, "Wi-Fi LAN"});
	eps.push_back({"wan_ipv4", "203.0.113.1", 4, "Internet IPv4"});
	for (int i = 0; i < 15; ++i)
		eps.push_back({"wan_ipv6", "2001:db8::" + std::to_string(i + 1), 5, "Direct IPv6"});
	eps.push_back({"usb_adb_tcp", "127.0.0.1", 6, "USB ADB Cable"});
	// 20 endpoints in, 16 out: usb_udp, usb_adb_tcp, both lan_udp in input order, wan_ipv4, then
	// the first 11 wan_ipv6; the suffixes are decimal, so ::1 to ::11 stay and ::12 to ::15 are
	// dropped.
	OrderBondEndpoints(eps);
	ASSERT_EQ(eps.size(), 16u);
	EXPECT_EQ(eps[0].kind, "usb_udp");
	EXPECT_EQ(eps[1].kind, "usb_adb_tcp");
	EXPECT_EQ(eps[2].ip, "192.168.1.2");
	EXPECT_EQ(eps[3].ip, "192.168.1.3");
	EXPECT_EQ(eps[4].kind, "wan_ipv4");
	EXPECT_EQ(eps[15].ip, "2001:db8::11");
	EXPECT_EQ(EndpointPriority("USB_UDP"), 4);
	// Each byte keeps two digits: 0x00 becomes "00".
	uint8_t tok[3] = {0x00, 0xAB, 0x7F};
	EXPECT_EQ(HexLower(tok, 3), "00ab7f");
}

// --- reorder ring ---

struct RingFixture {
	// Put sends the sequence itself as the 4-byte payload and the callback reads it back, so out
	// lists delivered sequences in delivery order.
	std::vector<uint32_t> out;
	PWeaveReorderRing ring{[this](const uint8_t *d, size_t n) {
		uint32_t v = 0;
		memcpy(&v, d, std::min<size_t>(n, 4));
		out.push_back(v);
	}};
	void Put(uint32_t seq, int64_t t = 0, bool redundant = false)
	{
		ring.Insert(seq, reinterpret_cast<const uint8_t *>(&seq), 4, t, redundant);
	}
};

TEST(PWeaveReorder, FirstDataFixesSequenceAndLateOnesAreDropped)
{
	RingFixture f;
	f.Put(1000);
	EXPECT_EQ(f.ring.next_seq(), 1001u);
	// 999 trails next_seq 1001 and is dropped; it counts as a duplicate only when marked
	// redundant.
	f.Put(999);
	EXPECT_EQ(f.ring.duplicates(), 0u);
	f.Put(999, 0, true);
	EXPECT_EQ(f.ring.duplicates(), 1u);
	EXPECT_EQ(f.out, std::vector<uint32_t>{1000});
	f.ring.Insert(5000, nullptr, 0, 0, false); // empty payload: nothing at all
	EXPECT_EQ(f.ring.delivered(), 1u);
}

TEST(PWeaveReorder, OutOfOrderDrainsAndDuplicatesCount)
{
	RingFixture f;
	// 1002 waits in the ring until 1001 fills the gap, then both drain in order.
	f.Put(1000);
	f.Put(1002);
	f.Put(1001);
	EXPECT_EQ(f.out, (std::vector<uint32_t>{1000, 1001, 1002}));
	EXPECT_EQ(f.ring.delivered(), 3u);
	f.Put(1004);
	f.Put(1004); // stored twice while 1003 is missing: a duplicate whatever its flags
	EXPECT_EQ(f.ring.duplicates(), 1u);
}

TEST(PWeaveReorder, GapSkippedAfterWait)
{
	RingFixture f;
	f.Put(1000, 0);
	f.Put(1003, 100);
	f.Put(1004, 101);
	// 1003 has waited 27 ms at 127 and 28 ms at 128; the skip comes once the wait reaches the 28
	// ms given.
	f.ring.SkipGaps(127, 28);
	EXPECT_EQ(f.ring.skipped(), 0u);
	f.ring.SkipGaps(128, 28);
	// One jump is counted although 1001 and 1002 were both missing.
	EXPECT_EQ(f.ring.skipped(), 1u);
	EXPECT_EQ(f.out, (std::vector<uint32_t>{1000, 1003, 1004}));
	// 1002 now trails next_seq 1005 and is dropped.
	f.Put(1002, 130);
	EXPECT_EQ(f.out.size(), 3u);
	EXPECT_EQ(f.ring.next_seq(), 1005u);
}

TEST(PWeaveReorder, ResyncAndWrapAround)
{
	RingFixture f;
	f.Put(1000);
	// 1512 is 511 ahead of next_seq 1001 and is held; 1513, 512 ahead, resynchronises the ring to
	// itself and counts as one skip.
	f.Put(1512);
	EXPECT_EQ(f.out.size(), 1u);
	f.Put(1513);
	EXPECT_EQ(f.ring.skipped(), 1u);
	EXPECT_EQ(f.ring.next_seq(), 1514u);
	EXPECT_EQ(f.out.back(), 1513u);
	// The stored 1512 went with the resynchronisation.
	f.ring.SkipGaps(1000000, 10);
	EXPECT_EQ(f.out.size(), 2u);

	RingFixture w;
	w.Put(4294967294u);
	// 0 is two past 4294967294 across the wrap, so it waits for 4294967295.
	w.Put(0);
	EXPECT_EQ(w.out.size(), 1u);
	w.Put(4294967295u);
	EXPECT_EQ(w.out, (std::vector<uint32_t>{4294967294u, 4294967295u, 0}));
	EXPECT_EQ(w.ring.next_seq(), 1u);
}

// --- telemetry ---

TEST(PWeaveTelemetry, WindowsRatesAndStatusText)
{
	// Live for sending allows now minus last seen up to 2000 ms, the short wait needs strictly
	// under 2000, and active allows up to 1800.
	EXPECT_TRUE(PathLiveForSending(10000, 8000));
	EXPECT_FALSE(PathLiveForSending(10001, 8000));
	EXPECT_TRUE(PathCountsForShortWait(9999, 8000));
	EXPECT_FALSE(PathCountsForShortWait(10000, 8000));
	EXPECT_TRUE(PathActive(9800, 8000));
	EXPECT_FALSE(PathActive(9801, 8000));

	PathState p;
	p.window_start_ms = 1000;
	p.window_bytes = 62500;
	// A rate comes once the window is 500 ms old: 62500 bytes over 500 ms gives 62500 * 8 / 500 =
	// 1000 kbps, and the window restarts empty.
	UpdatePathRate(p, 1499);
	EXPECT_EQ(p.kbps, 0u);
	UpdatePathRate(p, 1500);
	EXPECT_EQ(p.kbps, 1000u);
	EXPECT_EQ(p.window_bytes, 0u);
	EXPECT_EQ(p.window_start_ms, 1500);

	std::vector<PathState> paths(3);
	paths[0].path_id = 0;
	paths[0].kbps = 12345;
	paths[0].last_seen_ms = 5000;
	paths[1].path_id = 3;
	paths[1].kbps = 4500;
	paths[1].last_seen_ms = 5000;
	paths[2].path_id = 9;
	paths[2].kbps = 700;
	paths[2].last_seen_ms = 3199;
	// Path 9 was last seen 1801 ms before 5000, past the 1800 ms active limit, so it reports 0
	// kbps and stays out of the total 12345 + 4500 = 16845 and the status line.
	auto t = MakeBondTelemetry(true, 1, 2, 3, paths, 5000);
	EXPECT_EQ(t.total_kbps, 16845u);
	EXPECT_TRUE(t.bonded);
	EXPECT_EQ(t.status_text, "BONDED (USB Ethernet + Wi-Fi): 12.3 + 4.5 Mbps");
	ASSERT_EQ(t.paths.size(), 3u);
	EXPECT_EQ(t.paths[2].label, "Direct");
	EXPECT_FALSE(t.paths[2].active);
	EXPECT_EQ(t.paths[2].kbps, 0u);

	// A single active path, now id 4, is not bonded and gets its own status form.
	paths.resize(1);
	paths[0].path_id = 4;
	t = MakeBondTelemetry(true, 0, 0, 0, paths, 5000);
	EXPECT_EQ(t.status_text, "P-WEAVE Direct (4G/5G): 12.3 Mbps");
	EXPECT_FALSE(t.bonded);
	// With no paths the text depends only on the running flag.
	EXPECT_EQ(MakeBondTelemetry(true, 0, 0, 0, {}, 0).status_text, "Standard ICE / Waiting");
	EXPECT_EQ(MakeBondTelemetry(false, 0, 0, 0, {}, 0).status_text, "Idle");
	EXPECT_STREQ(PathLabel(1), "USB ADB");
	EXPECT_STREQ(PathLabel(2), "LAN");
}

} // namespace
} // namespace relmux
