#pragma once

// Round-trip time for a peer that only receives. With no sender reports of its own, a receiver
// learns its round trip through RTCP extended reports: it sends a receiver reference time (its
// clock), the sender echoes it in a DLRR block with the time it held it, and the receiver
// subtracts both from its clock at arrival. libwebrtc's senders answer every such report.

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace relmux {

// An RTCP XR packet from `ssrc` with one receiver reference time block holding `ntp` (64-bit
// NTP format: seconds in the high word).
std::array<uint8_t, 20> MakeReferenceTimeReport(uint32_t ssrc, uint64_t ntp);

// The round trip in seconds from the last DLRR sub-block for `ssrc` in a compound RTCP packet,
// `now_compact` being the middle 32 bits of the NTP time at its arrival. Empty when there is
// none, or when it echoes no reference time or gives no plausible figure.
std::optional<double> RoundTripFromDelaySinceLastReport(const uint8_t *data, size_t size, uint32_t ssrc,
							 uint32_t now_compact);

// The middle 32 bits of a 64-bit NTP time (16.16 seconds).
inline uint32_t CompactNtp(uint64_t ntp)
{
	return static_cast<uint32_t>(ntp >> 16);
}

// Sends the reference time in the session's outgoing RTCP and reads the answers; shared by the
// RTP sessions of one peer. The handlers run on GStreamer's RTCP and receive threads.
class RoundTripMeter {
public:
	// Measures on every RTP session the rtpbin makes from now on.
	static void Watch(const std::shared_ptr<RoundTripMeter> &meter, GstElement *rtpbin);

	void OnSendingRtcp(GstBuffer *buffer);
	void OnReceivingRtcp(GstBuffer *buffer);
	// The median of the last few round trips, in seconds (one late thread on either side moves
	// a single figure); empty until the first answer.
	std::optional<double> Current() const;
	void AddSample(double seconds);

private:
	std::atomic<int64_t> last_report_ms_{0};
	std::atomic<uint32_t> ssrc_{0};
	static constexpr size_t kSamples = 5;
	mutable std::mutex samples_mutex_; // guards samples_ and next_sample_
	std::vector<double> samples_;
	size_t next_sample_ = 0;
};

} // namespace relmux
