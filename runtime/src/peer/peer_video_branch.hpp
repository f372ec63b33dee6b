#pragma once

#include "peer/jitter_buffer_watch.hpp"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

namespace relmux {

// One video output of webrtcbin: its depayloader, parser and sink, and the state that pairs its
// RTP packets with the access units. Apart from last_unit_us and ssrc, touched only on the
// branch's streaming thread.
struct VideoBranch {
	struct PendingUnit {
		GstClockTime pts;
		uint32_t rtp_timestamp;
		int64_t arrival_us;
		int rotation;
		bool missing_frames;
		bool incomplete; // some of its packets never arrived
	};

	~VideoBranch()
	{
		if (depay_sink)
			gst_object_unref(depay_sink);
	}

	GstPad *depay_sink = nullptr; // owned; where key frame requests go upstream
	std::atomic<uint32_t> ssrc{0};
	int64_t last_unit_us = 0; // under the peer's video_select_mutex_

	std::deque<PendingUnit> pending_units;
	uint32_t last_seq = 0;
	bool have_seq = false;
	bool gap = false;
	bool gap_incomplete = false; // the next unit starts after missing packets
	bool last_marker = false;    // the last packet closed its unit
	bool new_ssrc = false;       // the next unit starts another RTP stream
	std::shared_ptr<JitterBufferWatch> watch; // of watch_ssrc
	uint32_t watch_ssrc = 0;
	int current_rotation = 0;
	uint64_t decoded_generation = 0; // the selection under which this branch's units last went on
};

} // namespace relmux
