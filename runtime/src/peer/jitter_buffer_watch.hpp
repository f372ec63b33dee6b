#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

namespace relmux {

// Time each packet of one SSRC spends in its jitter buffer, measured between the buffer's pads.
struct JitterBufferWatch {
	explicit JitterBufferWatch(GstElement *jb) : element(GST_ELEMENT(gst_object_ref(jb))) {}
	~JitterBufferWatch() { gst_object_unref(element); }
	JitterBufferWatch(const JitterBufferWatch &) = delete;
	JitterBufferWatch &operator=(const JitterBufferWatch &) = delete;

	struct Arrival {
		uint16_t seq = 0;
		int64_t arrival_us = 0; // 0: empty
		bool emitted = false;
	};

	// When the packet with this sequence number reached the jitter buffer; 0 when not known.
	int64_t ArrivalOf(uint16_t seq)
	{
		std::lock_guard<std::mutex> lock(mutex);
		const Arrival &slot = arrivals[seq % arrivals.size()];
		return slot.seq == seq ? slot.arrival_us : 0;
	}

	GstElement *element;
	std::mutex mutex; // guards the fields below
	std::array<Arrival, 1024> arrivals{};
	double delay_seconds = 0;
	uint64_t emitted = 0;
};

} // namespace relmux
