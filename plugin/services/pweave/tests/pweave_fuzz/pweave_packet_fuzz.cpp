// Any bytes as a received packet: header parsing, the PROBE_ACK built from it and the STUN answer
// parser must never read out of bounds.
#include "services/pweave/pweave_packet.hpp"
#include "services/pweave/pweave_stun.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	relmux::PWeaveHeader h;
	if (relmux::ParsePWeaveHeader(data, size, h)) {
		if (size < relmux::kPWeaveHeaderSize)
			std::abort();
		auto ack = relmux::BuildPWeaveProbeAck(h.session_id, h, data, size, 1, size);
		if (ack.size() != 36)
			std::abort();
		relmux::PWeaveHeader back;
		if (!relmux::ParsePWeaveHeader(ack.data(), ack.size(), back) || back.sequence != h.sequence)
			std::abort();
	}
	static const uint8_t txid[12] = {};
	std::string ip;
	uint16_t port = 0;
	if (size >= 20) {
		// Let the fuzzer reach the attribute walk: take the transaction id from the input.
		relmux::ParseStunBindingResponse(data, size, data + 8, ip, port);
	}
	relmux::ParseStunBindingResponse(data, size, txid, ip, port);
	return 0;
}
