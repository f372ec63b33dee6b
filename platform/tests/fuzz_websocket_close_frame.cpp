// libFuzzer target: the search for a server's close frame at the end of the bytes read.
#include "platform/websocket_close_frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto frame = platform::FindTrailingCloseFrame(data, size);
	if (!frame)
		return 0;
	// What it found is really there, at the very end, and well formed.
	size_t len = frame->reason.size() + 2;
	if (len > 125 || size < len + 2)
		abort();
	const uint8_t *start = data + size - len - 2;
	if (start[0] != 0x88 || start[1] != len || ((start[2] << 8) | start[3]) != frame->code)
		abort();
	if (std::memcmp(start + 4, frame->reason.data(), frame->reason.size()) != 0)
		abort();
	if (!platform::IsValidUtf8(start + 4, frame->reason.size()))
		abort();
	return 0;
}
