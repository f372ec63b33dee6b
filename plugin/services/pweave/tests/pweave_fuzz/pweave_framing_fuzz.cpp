// The TCP path's byte stream cut into reads at fuzzer-chosen places: every frame handed on has
// an accepted length and lies inside what was received; nothing is buffered without bound.
#include "services/pweave/pweave_packet.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	relmux::PWeaveTcpDeframer d;
	size_t pos = 0, appended = 0, consumed = 0;
	while (pos < size) {
		// First byte of each step: how many of the following bytes form this read.
		size_t chunk = size_t(data[pos++]) * 7 + 1;
		if (chunk > size - pos)
			chunk = size - pos;
		d.Append(data + pos, chunk);
		appended += chunk;
		pos += chunk;
		d.Extract([&](const uint8_t *frame, size_t len) {
			if (len < relmux::kPWeaveMinFrame || len > relmux::kPWeaveMaxFrame)
				std::abort();
			volatile uint8_t first = frame[0], last = frame[len - 1];
			(void)first;
			(void)last;
			consumed += len + 2;
		});
		if (consumed > appended || d.Buffered() > appended)
			std::abort();
		if (d.Buffered() > size_t(relmux::kPWeaveMaxFrame) + 2)
			std::abort();
	}
	return 0;
}
