#pragma once

// A numbered stream from the phone over several paths to a socket standing in for the runtime,
// with the runtime side checking that every datagram arrives once and in order.

#include "pweave_phone.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pweave_phone {

struct StreamPath {
	Path *path = nullptr;
	double loss = 0.0;             // share of this path's copies silently not sent
	uint32_t kill_at = UINT32_MAX; // the path is closed before this datagram index
};

enum class StreamMode {
	// One datagram at a time, its copies on a random choice of at least min_copies live paths.
	kInterleaved,
	// Rounds of 8: one path (rotating) carries the whole round, every other path a random part;
	// each path's part goes out shuffled in one system call. Paths reorder and duplicate.
	kReorderRounds,
};

struct StreamPlan {
	uint32_t count = 100000;
	uint32_t first_seq = 1;
	size_t payload_size = 48;
	StreamMode mode = StreamMode::kInterleaved;
	unsigned min_copies = 1;
	uint32_t window = 128; // datagrams sent but not yet at the runtime
	uint32_t seed = 1;
	int stall_limit_ms = 10000; // give up when the runtime sees nothing new for this long
};

struct StreamResult {
	uint32_t received = 0;        // datagrams at the runtime
	uint32_t out_of_order = 0;    // datagrams whose index was not the next one
	uint32_t backwards = 0;       // of those, datagrams at or below an index already seen
	uint32_t first_bad_index = 0; // index expected when the first out-of-order one came
	uint64_t copies_sent = 0;
	uint64_t copies_lost = 0; // dropped on purpose (loss)
	int64_t max_round_ms = 0; // longest time between a round's first and last send
	std::string error;
};

// Payload: 4-byte big-endian index, then filler. Runs until every datagram has arrived or the
// stream stalls.
StreamResult RunStream(const Phone &phone, std::vector<StreamPath> &paths, RuntimeSocket &runtime,
		       const StreamPlan &plan);

} // namespace pweave_phone
