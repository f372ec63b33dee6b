#include "peer/rtcp_round_trip.hpp"

#include "peer/peer_telemetry.hpp"

#include <algorithm>
#include <ctime>
#include <memory>

namespace relmux {

namespace {

constexpr uint8_t kExtendedReport = 207;
constexpr uint8_t kReferenceTimeBlock = 4;
constexpr uint8_t kDelaySinceLastReportBlock = 5;
// One reference time per half second is plenty: the sender answers in its next report.
constexpr int64_t kReportIntervalMs = 500;
// Reports stay within the session's packet size.
constexpr size_t kMaxRtcpSize = 1200;
// A longer figure is a stale or foreign echo, not a round trip.
constexpr uint32_t kMaxRoundTripCompact = 60u << 16;

uint32_t ReadU32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void WriteU32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

// The monotonic clock in NTP format: only this side reads it back, so its epoch is free.
uint64_t NowNtp()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	const uint64_t fraction = (static_cast<uint64_t>(ts.tv_nsec) << 32) / 1000000000u;
	return (static_cast<uint64_t>(ts.tv_sec) << 32) | fraction;
}

gboolean OnSending(GObject *, GstBuffer *buffer, gboolean, gpointer data)
{
	static_cast<std::shared_ptr<RoundTripMeter> *>(data)->get()->OnSendingRtcp(buffer);
	return FALSE; // no reason of ours to keep a report the session may suppress
}

void OnReceiving(GObject *, GstBuffer *buffer, gpointer data)
{
	static_cast<std::shared_ptr<RoundTripMeter> *>(data)->get()->OnReceivingRtcp(buffer);
}

void FreeMeter(gpointer data, GClosure *)
{
	delete static_cast<std::shared_ptr<RoundTripMeter> *>(data);
}

void OnSessionAdded(GstBin *, GstElement *element, gpointer data)
{
	GstElementFactory *factory = gst_element_get_factory(element);
	if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") != 0)
		return;
	GObject *session = nullptr;
	g_object_get(element, "internal-session", &session, nullptr);
	if (!session)
		return;
	const auto &meter = *static_cast<std::shared_ptr<RoundTripMeter> *>(data);
	g_signal_connect_data(session, "on-sending-rtcp", G_CALLBACK(OnSending),
			      new std::shared_ptr<RoundTripMeter>(meter), FreeMeter, GConnectFlags(0));
	g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(OnReceiving),
			      new std::shared_ptr<RoundTripMeter>(meter), FreeMeter, GConnectFlags(0));
	g_object_unref(session);
}

} // namespace

std::array<uint8_t, 20> MakeReferenceTimeReport(uint32_t ssrc, uint64_t ntp)
{
	std::array<uint8_t, 20> p{};
	p[0] = 0x80; // version 2, no padding
	p[1] = kExtendedReport;
	p[3] = 4; // 20 bytes: 5 words minus one
	WriteU32(&p[4], ssrc);
	p[8] = kReferenceTimeBlock;
	p[11] = 2; // block length in words after its header
	WriteU32(&p[12], static_cast<uint32_t>(ntp >> 32));
	WriteU32(&p[16], static_cast<uint32_t>(ntp));
	return p;
}

std::optional<double> RoundTripFromDelaySinceLastReport(const uint8_t *data, size_t size, uint32_t ssrc,
							 uint32_t now_compact)
{
	std::optional<double> result;
	size_t offset = 0;
	while (offset + 4 <= size) {
		const uint8_t *packet = data + offset;
		if ((packet[0] >> 6) != 2)
			break;
		const size_t length = (size_t((packet[2] << 8) | packet[3]) + 1) * 4;
		if (offset + length > size)
			break;
		if (packet[1] == kExtendedReport && length >= 8) {
			size_t block = 8;
			while (block + 4 <= length) {
				const uint8_t *b = packet + block;
				const size_t block_length = 4 + size_t((b[2] << 8) | b[3]) * 4;
				if (block + block_length > length)
					break;
				if (b[0] == kDelaySinceLastReportBlock) {
					for (size_t sub = 4; sub + 12 <= block_length; sub += 12) {
						const uint32_t who = ReadU32(b + sub);
						const uint32_t last = ReadU32(b + sub + 4);
						const uint32_t delay = ReadU32(b + sub + 8);
						if (who != ssrc || last == 0)
							continue;
						const uint32_t since = now_compact - last;
						if (delay > since || since - delay > kMaxRoundTripCompact)
							continue;
						result = static_cast<double>(since - delay) / 65536.0;
					}
				}
				block += block_length;
			}
		}
		offset += length;
	}
	return result;
}

void RoundTripMeter::Watch(const std::shared_ptr<RoundTripMeter> &meter, GstElement *rtpbin)
{
	// rtpbin makes a session when webrtcbin first asks for its pads, at the remote description.
	g_signal_connect_data(rtpbin, "element-added", G_CALLBACK(OnSessionAdded),
			      new std::shared_ptr<RoundTripMeter>(meter), FreeMeter, GConnectFlags(0));
}

void RoundTripMeter::OnSendingRtcp(GstBuffer *buffer)
{
	const size_t size = gst_buffer_get_size(buffer);
	if (size < 8 || size + 20 > kMaxRtcpSize || !gst_buffer_is_writable(buffer))
		return;
	const int64_t now_ms = MonotonicMs();
	int64_t last = last_report_ms_.load();
	if (now_ms - last < kReportIntervalMs || !last_report_ms_.compare_exchange_strong(last, now_ms))
		return;
	// The compound's first packet names the session's own SSRC.
	uint8_t head[8];
	if (gst_buffer_extract(buffer, 0, head, sizeof(head)) != sizeof(head) || (head[0] >> 6) != 2)
		return;
	const uint32_t ssrc = ReadU32(head + 4);
	const auto report = MakeReferenceTimeReport(ssrc, NowNtp());
	GstMemory *memory = gst_allocator_alloc(nullptr, report.size(), nullptr);
	if (!memory)
		return;
	gst_buffer_append_memory(buffer, memory);
	gst_buffer_fill(buffer, size, report.data(), report.size());
	ssrc_ = ssrc;
}

void RoundTripMeter::OnReceivingRtcp(GstBuffer *buffer)
{
	const uint32_t ssrc = ssrc_.load();
	if (ssrc == 0)
		return;
	const uint32_t now = CompactNtp(NowNtp());
	GstMapInfo map;
	if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
		return;
	const auto rtt = RoundTripFromDelaySinceLastReport(map.data, map.size, ssrc, now);
	gst_buffer_unmap(buffer, &map);
	if (rtt)
		AddSample(*rtt);
}

void RoundTripMeter::AddSample(double seconds)
{
	std::lock_guard<std::mutex> lock(samples_mutex_);
	if (samples_.size() < kSamples) {
		samples_.push_back(seconds);
	} else {
		samples_[next_sample_] = seconds;
		next_sample_ = (next_sample_ + 1) % kSamples;
	}
}

std::optional<double> RoundTripMeter::Current() const
{
	std::vector<double> sorted;
	{
		std::lock_guard<std::mutex> lock(samples_mutex_);
		sorted = samples_;
	}
	if (sorted.empty())
		return std::nullopt;
	std::sort(sorted.begin(), sorted.end());
	const size_t n = sorted.size();
	return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

} // namespace relmux
