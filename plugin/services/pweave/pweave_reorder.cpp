/*
 * Holds out-of-order DATA payloads in a 512-slot ring indexed by sequence & 511 and hands them to
 * the deliver callback in sequence order. Insert delivers an in-order payload at once and then
 * drains any stored successors. SkipGaps, given the current time, gives up on a missing sequence
 * once the next stored one has waited long enough.
 */
#include "services/pweave/pweave_reorder.hpp"

namespace relmux {

void PWeaveReorderRing::Reset()
{
	for (auto &slot : ring_) {
		slot.used = false;
		slot.sequence = 0;
		slot.arrival_ms = 0;
		slot.data.clear();
	}
	stored_ = 0;
	ring_started_ = false;
	next_seq_ = 0;
	delivered_ = 0;
	skipped_ = 0;
	duplicates_ = 0;
}

void PWeaveReorderRing::Deliver(const uint8_t *data, size_t len)
{
	if (deliver_)
		deliver_(data, len);
	++delivered_;
}

void PWeaveReorderRing::EmptySlot(ReorderSlot &slot)
{
	if (slot.used)
		--stored_;
	slot.used = false;
	slot.data.clear();
}

void PWeaveReorderRing::Drain()
{
	for (;;) {
		// Delivers consecutive stored payloads. With next 102 and slots holding 102 and 103, both
		// go out and next becomes 104.
		ReorderSlot &slot = ring_[next_seq_ & (kSlots - 1)];
		if (!slot.used || slot.sequence != next_seq_)
			return;
		if (!slot.data.empty())
			Deliver(slot.data.data(), slot.data.size());
		EmptySlot(slot);
		++next_seq_;
	}
}

void PWeaveReorderRing::Insert(uint32_t seq, const uint8_t *data, size_t len, int64_t arrival_ms, bool redundant)
{
	if (len == 0)
		return;
	if (!ring_started_) {
		ring_started_ = true;
		// The first payload fixes the sequence: seq 100 is delivered at once and 101 is awaited.
		next_seq_ = seq + 1;
		Deliver(data, len);
		return;
	}
	if (SeqAfter(next_seq_, seq)) {
		if (redundant)
			++duplicates_;
		return;
	}
	if (seq == next_seq_) {
		Deliver(data, len);
		++next_seq_;
		Drain();
		return;
	}
	// A jump of 512 or more cannot fit in the ring. Stored payloads are discarded undelivered, and
	// the ring continues after seq.
	if (uint32_t(seq - next_seq_) >= kSlots) {
		for (auto &slot : ring_)
			EmptySlot(slot);
		next_seq_ = seq + 1;
		Deliver(data, len);
		++skipped_;
		return;
	}
	ReorderSlot &slot = ring_[seq & (kSlots - 1)];
	if (slot.used && slot.sequence == seq) {
		++duplicates_;
		return;
	}
	if (!slot.used)
		++stored_;
	slot.used = true;
	slot.sequence = seq;
	slot.arrival_ms = arrival_ms;
	slot.data.assign(data, data + len);
}

void PWeaveReorderRing::SkipGaps(int64_t now_ms, int32_t gap_wait_ms)
{
	if (!ring_started_)
		return;
	while (stored_ > 0) {
		const ReorderSlot *first = nullptr;
		for (const auto &slot : ring_) {
			if (!slot.used || !SeqAfter(slot.sequence, next_seq_))
				continue;
			if (!first || SeqAfter(first->sequence, slot.sequence))
				first = &slot;
		}
		if (!first || now_ms - first->arrival_ms < gap_wait_ms)
			return;
		// With 101 missing and 103 the earliest stored payload, next becomes 103 and Drain
		// delivers it along with its stored successors.
		next_seq_ = first->sequence;
		++skipped_;
		Drain();
	}
}

} // namespace relmux
