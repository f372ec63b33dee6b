// The telemetry text and the host-candidate reading, as tables.
#include "host_candidate.hpp"
#include "telemetry_text.hpp"

#include <gtest/gtest.h>

#include <cstring>

using relmux::FormatTelemetryText;
using relmux::TelemetryInputs;

namespace {

// The numbers test the formatter's rounding, as the expected text below shows: 12.34 prints 12.3,
// 80.05 prints 80.0, 29.97 prints 30.0 and 0.125 prints 0.12.
relmux_telemetry_t Record(int32_t state, int32_t path, const char *decoder, uint8_t hw)
{
	relmux_telemetry_t t{};
	t.ice_state = state;
	t.path_type = path;
	t.rtt_ms = 12.34;
	t.jitter_buffer_ms = 35;
	t.est_latency_ms = 80.05;
	t.width = 1920;
	t.height = 1080;
	t.fps = 29.97;
	t.bitrate_kbps = 4500;
	t.loss_percent = 0.125;
	// A name that fills the field is left without a terminator, which the long-name test uses.
	std::strncpy(t.decoder_name, decoder, sizeof(t.decoder_name));
	t.hw_decoder = hw;
	return t;
}

} // namespace

TEST(TelemetryText, WithoutAPeerWaitsForThePhone)
{
	// Default inputs: no email and no connection print Not signed in and Offline, and without a
	// peer the multipath and decoder lines are fixed text.
	TelemetryInputs in;
	in.channel_code = "CAM-ABCD-EF";
	EXPECT_EQ(FormatTelemetryText(in), "Account: Not signed in | Signaling: Offline\n"
					   "State: Waiting for Vivorov Odu Android (CAM-ABCD-EF)\n"
					   "Multipath: P-WEAVE Auto (USB + Wi-Fi / Wi-Fi + 4G/5G)\n"
					   "Decoder: VA-API + FFmpeg H.264 Ready");
	in.email = "ada@example.org";
	in.signaling_connected = true;
	// Only the first 50 characters are compared: the account line and the start of the next.
	EXPECT_EQ(FormatTelemetryText(in).substr(0, 50), "Account: ada@example.org | Signaling: Connected\nSt");
}

TEST(TelemetryText, WithAPeerStatesAndPaths)
{
	// State codes 0 to 5 each have their text while 6 and -1 read as Closed; path code 9 reads as
	// Idle; bonded replaces the path text with multipath_status.
	struct Case {
		int32_t state;
		int32_t path;
		bool bonded;
		const char *state_text;
		const char *path_text;
	} cases[] = {
	    {0, 0, false, "Waiting for Camera", "Idle"},    {1, 1, false, "Connecting (ICE)...", "LAN Direct"},
	    {2, 2, false, "Live (P2P)", "IPv6 Direct"},     {3, 3, false, "Live (P2P)", "IPv4 STUN"},
	    {4, 4, false, "Failed", "Custom TURN"},        {5, 9, false, "Reconnecting...", "Idle"},
	    {6, 1, true, "Closed", "BONDED (2 paths)"},     {-1, 1, false, "Closed", "LAN Direct"},
	};
	for (const Case &c : cases) {
		TelemetryInputs in;
		in.email = "ada@example.org";
		in.signaling_connected = true;
		in.has_peer = true;
		// A zero hardware flag prints (SW).
		in.peer = Record(c.state, c.path, "FFmpeg-H264", 0);
		in.multipath_active = c.bonded;
		// Set in every case but shown only where multipath_active is true.
		in.multipath_status = "BONDED (2 paths)";
		const std::string expected = std::string("Account: ada@example.org | Signaling: Connected\nState: ") +
					     c.state_text + " | Path: " + c.path_text +
					     "\nRTT: 12.3 ms | Jitter Buffer: 35.0 ms | Est. Latency: 80.0 ms\n"
					     "Video: 1920x1080 @ 30.0 fps | 4500 kbps | Loss: 0.12%\n"
					     "Decoder: FFmpeg-H264 (SW)";
		EXPECT_EQ(FormatTelemetryText(in), expected) << "state " << c.state;
	}
}

TEST(TelemetryText, HardwareDecoderLongNamesAndTheLengthLimit)
{
	TelemetryInputs in;
	in.has_peer = true;
	// A hardware flag of 1 prints (HW).
	in.peer = Record(2, 1, "VAAPI-H264", 1);
	EXPECT_NE(FormatTelemetryText(in).find("Decoder: VAAPI-H264 (HW)"), std::string::npos);

	// A decoder name that fills its whole field without a terminator is read no further.
	std::memset(in.peer.decoder_name, 'x', sizeof(in.peer.decoder_name));
	// The 64 x's are the whole field: the read stops at its end.
	EXPECT_NE(FormatTelemetryText(in).find("Decoder: " + std::string(64, 'x') + " (HW)"), std::string::npos);

	// The text is cut at 511 characters.
	in.email = std::string(600, 'a');
	// 600 characters of email push the text past its cap; the result is exactly 511 characters
	// long.
	EXPECT_EQ(FormatTelemetryText(in).size(), 511u);
}

// A line is read only when it begins with candidate:, its transport is UDP in any case, its type
// is host and its port is 1 to 65535; IPv6 addresses pass and trailing attributes are ignored.
TEST(HostCandidate, ReadsUdpHostCandidatesOnly)
{
	struct Case {
		const char *line;
		bool ok;
		const char *ip;
		uint16_t port;
	} cases[] = {
	    {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host", true, "192.168.1.20", 54321},
	    {"candidate:1 1 UDP 2122260223 10.0.0.5 9 typ host generation 0 ufrag x", true, "10.0.0.5", 9},
	    {"candidate:1 1 udp 2122260223 fe80::1 5000 typ host", true, "fe80::1", 5000},
	    {"candidate:1 1 tcp 2122260223 192.168.1.20 9 typ host tcptype active", false, "", 0},
	    {"candidate:2 1 udp 1686052607 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0", false, "", 0},
	    {"candidate:1 1 udp 2122260223 192.168.1.20 0 typ host", false, "", 0},
	    {"candidate:1 1 udp 2122260223 192.168.1.20 65536 typ host", false, "", 0},
	    {"candidate:1 1 udp 2122260223 192.168.1.20 port typ host", false, "", 0},
	    {"1 udp 2 192.168.1.20 5 typ host", false, "", 0},
	    {"typ host", false, "", 0},
	    {"", false, "", 0},
	};
	for (const Case &c : cases) {
		// Sentinels; after a failure ip and port are not checked, so their state then is left
		// open.
		std::string ip = "unchanged";
		uint16_t port = 7;
		EXPECT_EQ(relmux::ParseHostCandidate(c.line, &ip, &port), c.ok) << c.line;
		if (c.ok) {
			EXPECT_EQ(ip, c.ip) << c.line;
			EXPECT_EQ(port, c.port) << c.line;
		}
	}
	// The foundation pweave and this priority are fixed parts of the line.
	EXPECT_EQ(relmux::MakePWeaveCandidate("192.168.1.20", 61000),
		  "candidate:pweave 1 udp 2130706431 192.168.1.20 61000 typ host");
}
