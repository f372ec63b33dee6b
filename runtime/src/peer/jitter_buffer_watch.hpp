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

	GstElement *element;
	std::mutex mutex; // guards the fields below
	std::array<std::pair<uint16_t, int64_t>, 1024> arrivals{};
	double delay_seconds = 0;
	uint64_t emitted = 0;
};

} // namespace relmux
