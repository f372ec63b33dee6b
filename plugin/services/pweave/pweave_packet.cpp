/*
 * Serializes and parses the tunnel's wire format: big-endian field helpers, the 16-byte header
 * ("PW", version, type, session, path, flags, sequence, timestamp), the receiver's HELLO_ACK,
 * PROBE_ACK and PUNCH replies, and the 2-byte length framing used on the TCP path. Each Build
 * function sizes a fresh vector first, writes the header into its first 16 bytes, then adds its
 * reply fields at fixed offsets. Encode and Parse use the same offsets, so a header written by one
 * reads back unchanged through the other.
 */
#include "services/pweave/pweave_packet.hpp"

#include <cstring>

namespace relmux {

uint16_t ReadBe16(const uint8_t *p)
{
	// Most significant byte first: bytes 0x12, 0x34 give 0x1234.
	return uint16_t((uint16_t(p[0]) << 8) | p[1]);
}

uint32_t ReadBe32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void WriteBe16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}

void WriteBe32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

void EncodePWeaveHeader(const PWeaveHeader &h, uint8_t *out)
{
	out[0] = 'P';
	out[1] = 'W';
	out[2] = kPWeaveVersion;
	out[3] = h.packet_type;
	WriteBe16(out + 4, h.session_id);
	out[6] = h.path_id;
	out[7] = h.flags;
	// Bytes 8..11 hold the sequence and 12..15 the timestamp, so the header fills exactly
	// kPWeaveHeaderSize bytes.
	WriteBe32(out + 8, h.sequence);
	WriteBe32(out + 12, h.timestamp_ms);
}

bool ParsePWeaveHeader(const uint8_t *data, size_t len, PWeaveHeader &out)
{
	if (!data || len < kPWeaveHeaderSize)
		return false;
	// Only the magic and the version are checked; the type byte is copied through as is, and any
	// bytes past the first 16 are left to the caller.
	if (data[0] != 'P' || data[1] != 'W' || data[2] != kPWeaveVersion)
		return false;
	out.packet_type = data[3];
	out.session_id = ReadBe16(data + 4);
	out.path_id = data[6];
	out.flags = data[7];
	out.sequence = ReadBe32(data + 8);
	out.timestamp_ms = ReadBe32(data + 12);
	return true;
}

std::vector<uint8_t> BuildPWeaveHelloAck(uint16_t session_id, const PWeaveHeader &hello, const uint8_t *token)
{
	// The reply is 32 bytes. The header has sequence 0 and flags 0 and echoes the HELLO's path id
	// and timestamp. The 16 bytes copied from token follow it, so token must hold that many.
	std::vector<uint8_t> pkt(kPWeaveHeaderSize + kPWeaveTokenSize);
	PWeaveHeader h;
	h.packet_type = kPWeaveHelloAck;
	h.session_id = session_id;
	h.path_id = hello.path_id;
	h.timestamp_ms = hello.timestamp_ms;
	EncodePWeaveHeader(h, pkt.data());
	std::memcpy(pkt.data() + kPWeaveHeaderSize, token, kPWeaveTokenSize);
	return pkt;
}

std::vector<uint8_t> BuildPWeaveProbeAck(uint16_t session_id, const PWeaveHeader &probe, const uint8_t *probe_data,
					 size_t probe_len, uint64_t packet_count, uint64_t byte_count)
{
	std::vector<uint8_t> pkt(36);
	PWeaveHeader h;
	h.packet_type = kPWeaveProbeAck;
	h.session_id = session_id;
	h.path_id = probe.path_id;
	h.sequence = probe.sequence;
	h.timestamp_ms = probe.timestamp_ms;
	EncodePWeaveHeader(h, pkt.data());
	// A probe that carries at least 4 bytes after its header has them echoed as its id; a shorter
	// probe is identified by its header sequence instead.
	uint32_t probe_id =
	    probe_len >= kPWeaveHeaderSize + 4 ? ReadBe32(probe_data + kPWeaveHeaderSize) : probe.sequence;
	WriteBe32(pkt.data() + 16, probe_id);
	WriteBe32(pkt.data() + 20, probe.timestamp_ms);
	// Bytes 16..35 hold, in order: the probe id, the echoed timestamp, the two counters cut to
	// their low 32 bits, and four zero bytes.
	WriteBe32(pkt.data() + 24, uint32_t(packet_count));
	WriteBe32(pkt.data() + 28, uint32_t(byte_count));
	WriteBe32(pkt.data() + 32, 0);
	return pkt;
}

std::vector<uint8_t> BuildPWeavePunch(uint16_t session_id)
{
	std::vector<uint8_t> pkt(kPWeaveHeaderSize);
	PWeaveHeader h;
	h.packet_type = kPWeavePunch;
	h.session_id = session_id;
	h.path_id = 3;
	EncodePWeaveHeader(h, pkt.data());
	return pkt;
}

void PWeaveTcpDeframer::Append(const uint8_t *data, size_t len)
{
	buffer_.insert(buffer_.end(), data, data + len);
}

bool FramePWeavePacket(const uint8_t *packet, size_t len, std::vector<uint8_t> &out)
{
	// The peer drops frames outside the accepted range, so never send one.
	if (len < kPWeaveMinFrame || len > kPWeaveMaxFrame)
		return false;
	out.resize(len + 2);
	// The cast to uint16_t loses nothing, because the range check above caps len at 65000.
	WriteBe16(out.data(), uint16_t(len));
	std::memcpy(out.data() + 2, packet, len);
	return true;
}

} // namespace relmux
