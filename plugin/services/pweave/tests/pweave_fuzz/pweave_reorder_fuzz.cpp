// Arbitrary DATA arrivals (sequence, length, redundant flag, time) into the reorder ring: what it
// delivers is always in sequence order, and each payload is delivered at most once.
#include "services/pweave/pweave_packet.hpp"
#include "services/pweave/pweave_reorder.hpp"

#include <cstdlib>
#include <cstring>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	bool have_last = false;
	uint32_t last = 0;
	std::set<uint32_t> seen;
	relmux::PWeaveReorderRing ring([&](const uint8_t *p, size_t n) {
		if (n < 4)
			std::abort();
		uint32_t seq;
		std::memcpy(&seq, p, 4);
		if (have_last && !relmux::SeqAfter(seq, last))
			std::abort();
		if (!seen.insert(seq).second)
			std::abort();
		have_last = true;
		last = seq;
	});
	int64_t now = 0;
	uint32_t base = 0;
	for (size_t pos = 0; pos + 4 <= size; pos += 4) {
		// Sequence near a moving base so that gaps, duplicates, wrap and resync all happen.
		uint32_t seq = base + uint32_t(int16_t(relmux::ReadBe16(data + pos)) % 700);
		if (pos == 0)
			seq += 0xFFFFFF00u; // start near the wrap
		uint8_t ctl = data[pos + 2];
		now += data[pos + 3] % 16;
		uint8_t payload[8] = {};
		std::memcpy(payload, &seq, 4);
		size_t len = (ctl & 0x80) ? 0 : 4 + (ctl & 3);
		ring.Insert(seq, payload, len, now, ctl & 1);
		if (ctl & 0x40)
			ring.SkipGaps(now, 10 + (ctl & 0x1F));
		if (ctl & 0x20)
			base += 37;
		if (pos == 0)
			base = seq;
	}
	ring.SkipGaps(now + 100000, 10);
	return 0;
}
