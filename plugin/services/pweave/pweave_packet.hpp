#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace relmux {

// Wire format of the multipath tunnel: a 16-byte big-endian header, then the payload.
constexpr size_t kPWeaveHeaderSize = 16;
constexpr size_t kPWeaveTokenSize = 16;
constexpr uint8_t kPWeaveVersion = 1;
constexpr uint8_t kPWeaveFlagRedundant = 0x01;
// Datagrams up to this size travel on every live path; larger ones on one.
constexpr size_t kPWeaveRedundantMaxPayload = 256;
// Accepted frame lengths on the length-framed TCP path.
constexpr uint16_t kPWeaveMinFrame = 16;
constexpr uint16_t kPWeaveMaxFrame = 65000;

enum PWeavePacketType : uint8_t {
	kPWeaveData = 1,
	kPWeaveHello = 2,
	kPWeaveHelloAck = 3,
	kPWeaveProbe = 4,
	kPWeaveProbeAck = 5,
	kPWeavePunch = 6,
};

struct PWeaveHeader {
	uint8_t packet_type = 0;
	uint16_t session_id = 0;
	uint8_t path_id = 0;
	uint8_t flags = 0;
	uint32_t sequence = 0;
	uint32_t timestamp_ms = 0;
};

// Writes "PW", version 1 and the header fields into the first 16 bytes of out.
void EncodePWeaveHeader(const PWeaveHeader &h, uint8_t *out);

// Reads a header when the packet has at least 16 bytes, "PW" and version 1 (any type value).
bool ParsePWeaveHeader(const uint8_t *data, size_t len, PWeaveHeader &out);

// Replies the receiver builds. Each returns the whole packet.
std::vector<uint8_t> BuildPWeaveHelloAck(uint16_t session_id, const PWeaveHeader &hello, const uint8_t *token);
// packet_count and byte_count are the path's totals after the probe, truncated to 32 bits.
std::vector<uint8_t> BuildPWeaveProbeAck(uint16_t session_id, const PWeaveHeader &probe, const uint8_t *probe_data,
					 size_t probe_len, uint64_t packet_count, uint64_t byte_count);
std::vector<uint8_t> BuildPWeavePunch(uint16_t session_id);

uint16_t ReadBe16(const uint8_t *p);
uint32_t ReadBe32(const uint8_t *p);
void WriteBe16(uint8_t *p, uint16_t v);
void WriteBe32(uint8_t *p, uint32_t v);

// Stream side of the TCP path: each frame is a 2-byte big-endian length then that many bytes.
class PWeaveTcpDeframer {
public:
	// Appends received bytes.
	void Append(const uint8_t *data, size_t len);
	// Calls on_frame(data, len) for every whole frame buffered, in order. A length outside 16..65000
	// discards everything buffered; the next bytes that arrive start a new frame.
	template<typename F> void Extract(F &&on_frame)
	{
		size_t pos = 0;
		while (buffer_.size() - pos >= 2) {
			uint16_t len = ReadBe16(buffer_.data() + pos);
			if (len < kPWeaveMinFrame || len > kPWeaveMaxFrame) {
				pos = buffer_.size();
				break;
			}
			if (buffer_.size() - pos < size_t(len) + 2)
				break;
			on_frame(buffer_.data() + pos + 2, size_t(len));
			pos += size_t(len) + 2;
		}
		buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(pos));
	}
	void Clear() { buffer_.clear(); }
	size_t Buffered() const { return buffer_.size(); }

private:
	std::vector<uint8_t> buffer_;
};

// Prepends the 2-byte length to one packet. False when the packet cannot be framed (too long).
bool FramePWeavePacket(const uint8_t *packet, size_t len, std::vector<uint8_t> &out);

} // namespace relmux
