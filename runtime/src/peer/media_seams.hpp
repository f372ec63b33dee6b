#pragma once

// Where the peer's receive pipeline hands media to the decoding and delivery side.
// The peer owns the GStreamer branches; the delivery side owns decoders, rotation and callbacks.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace relmux {

// One complete H.264 access unit (Annex B byte stream) from the video branch.
struct EncodedAccessUnit {
	const uint8_t *data = nullptr;
	size_t size = 0;
	uint32_t rtp_timestamp = 0;
	int64_t first_packet_arrival_us = 0; // CLOCK_MONOTONIC, when its first packet arrived
	int rotation = 0;                    // from the video-orientation extension, 0 when absent
	bool missing_frames = false;         // a gap precedes this unit
	bool incomplete = false;             // packets of this unit never arrived
	bool keyframe = false;
	bool new_stream = false;             // the first of another RTP stream: its clock starts anew
	// The selection of the decoded track it was handed on under. A unit of an older selection than
	// one already handed on comes from a track no longer decoded, whose thread passed its check
	// just before another track took over.
	uint64_t generation = 0;
};

// What keeps a peer's sound with its picture: the playout delay in force for the video, by which
// the audio is held too; how much later than their steady pace the video's frames arrive on
// average (a sender's encoder falling behind), by which the audio waits as well; and the length of
// the audio's blocks, below which the audio cannot be held (a block arrives only once its last
// sample was captured).
struct PlayoutSync {
	std::atomic<int64_t> hold_us{0};
	std::atomic<int64_t> video_lateness_us{0};
	std::atomic<int64_t> audio_block_us{0};
};

// Receives access units on the peer's video branch streaming thread.
class VideoAccessUnitSink {
public:
	virtual ~VideoAccessUnitSink() = default;
	virtual void OnAccessUnit(const EncodedAccessUnit &unit) = 0;
};

// One received audio track, decoded to interleaved S16 stereo at 48 kHz, pulled by the audio device.
class AudioTrackSource {
public:
	virtual ~AudioTrackSource() = default;
	// Fills up to `frames` stereo frames; returns how many were available (the rest is silence).
	virtual size_t PullInterleaved(int16_t *out, size_t frames) = 0;
	// The same for the block due at monotonic time at_us: a block the device owes from a stall is
	// due when its period ended, not when the device got to run.
	virtual size_t PullInterleavedAt(int16_t *out, size_t frames, int64_t at_us)
	{
		(void)at_us;
		return PullInterleaved(out, frames);
	}
};

// Receives each pulled 10 ms block of one track, inside the audio device's pull step.
class AudioDataSink {
public:
	virtual ~AudioDataSink() = default;
	virtual void OnData(const int16_t *interleaved, int sample_rate, size_t channels, size_t frames) = 0;
};

} // namespace relmux
