#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace relmux {

// One slot of the reorder ring; the slot of sequence s is s & 511.
struct ReorderSlot {
	bool used = false;
	uint32_t sequence = 0;
	int64_t arrival_ms = 0;
	std::vector<uint8_t> data; // keeps its capacity when emptied
};

// True when sequence a comes after b in 32-bit serial arithmetic.
inline bool SeqAfter(uint32_t a, uint32_t b)
{
	return int32_t(a - b) > 0;
}

// Puts the phone's DATA payloads back into sequence order. Not thread-safe: the receiver's
// mutex guards it.
class PWeaveReorderRing {
public:
	static constexpr size_t kSlots = 512;
	using DeliverFn = std::function<void(const uint8_t *data, size_t len)>;

	explicit PWeaveReorderRing(DeliverFn deliver) : deliver_(std::move(deliver)) {}

	// Empties every slot and the counters; the next insert fixes the sequence again.
	void Reset();
	void Insert(uint32_t seq, const uint8_t *data, size_t len, int64_t arrival_ms, bool redundant);
	// Gives up on gaps whose following payload has waited gap_wait_ms or longer.
	void SkipGaps(int64_t now_ms, int32_t gap_wait_ms);

	bool started() const { return ring_started_; }
	uint32_t next_seq() const { return next_seq_; }
	uint64_t delivered() const { return delivered_; }
	uint64_t skipped() const { return skipped_; }
	uint64_t duplicates() const { return duplicates_; }

private:
	void Deliver(const uint8_t *data, size_t len);
	void Drain();
	void EmptySlot(ReorderSlot &slot);

	DeliverFn deliver_;
	std::array<ReorderSlot, kSlots> ring_;
	bool ring_started_ = false;
	uint32_t next_seq_ = 0;
	uint64_t delivered_ = 0;
	uint64_t skipped_ = 0;
	uint64_t duplicates_ = 0;
	size_t stored_ = 0; // used slots, so an idle ring skips the gap scan
};

} // namespace relmux
