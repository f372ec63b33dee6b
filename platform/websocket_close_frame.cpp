#include "platform/websocket_close_frame.hpp"

namespace platform {

namespace {

constexpr unsigned char kCloseFinal = 0x88; // FIN set, opcode close
constexpr size_t kMaxControlPayload = 125;

} // namespace

bool IsValidUtf8(const unsigned char *data, size_t size)
{
	size_t i = 0;
	while (i < size) {
		unsigned char c = data[i];
		if (c < 0x80) {
			++i;
			continue;
		}
		size_t extra;
		unsigned lo = 0x80, hi = 0xBF; // bounds of the second byte
		if (c >= 0xC2 && c <= 0xDF) {
			extra = 1;
		} else if (c >= 0xE0 && c <= 0xEF) {
			extra = 2;
			if (c == 0xE0)
				lo = 0xA0; // overlong
			else if (c == 0xED)
				hi = 0x9F; // surrogates
		} else if (c >= 0xF0 && c <= 0xF4) {
			extra = 3;
			if (c == 0xF0)
				lo = 0x90; // overlong
			else if (c == 0xF4)
				hi = 0x8F; // above U+10FFFF
		} else {
			return false;
		}
		if (size - i <= extra)
			return false;
		if (data[i + 1] < lo || data[i + 1] > hi)
			return false;
		for (size_t k = 2; k <= extra; ++k) {
			if ((data[i + k] & 0xC0) != 0x80)
				return false;
		}
		i += extra + 1;
	}
	return true;
}

std::optional<CloseFrame> FindTrailingCloseFrame(const unsigned char *data, size_t size)
{
	for (size_t len = kMaxControlPayload; len >= 2; --len) {
		if (size < len + 2)
			continue;
		const unsigned char *frame = data + size - len - 2;
		// The second byte carries the mask bit too: a server's frame has it clear.
		if (frame[0] != kCloseFinal || frame[1] != len)
			continue;
		const unsigned char *reason = frame + 4;
		if (!IsValidUtf8(reason, len - 2))
			continue;
		CloseFrame out;
		out.code = (frame[2] << 8) | frame[3];
		out.reason.assign(reinterpret_cast<const char *>(reason), len - 2);
		return out;
	}
	return std::nullopt;
}

} // namespace platform
