// Prints what decoding and delivery cost: CPU time per frame against bare libavcodec on the same
// recorded stream, heap allocations per frame in steady state, and the delay from a frame's first
// packet to on_video_frame for each jitter preset. Figures only; nothing is asserted.

#include "decode/hybrid_h264_decoder_factory.hpp"
#include "delivery/media_delivery.hpp"
#include "media_test_util.hpp"
#include "decode/video_decode_stream.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// Counts heap allocations of the calling thread while counting is on (not under a sanitizer,
// which owns the allocator).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NORVANE_COUNT_ALLOCATIONS 1
#endif

namespace {
// Read by the allocator overrides below. Both are per thread, so only allocations made on the
// thread that turned counting on are counted.
thread_local bool g_counting = false;
thread_local uint64_t g_allocations = 0;
} // namespace

#ifdef NORVANE_COUNT_ALLOCATIONS
// glibc's own allocator entry points; the overrides call these to reach the real allocator instead
// of calling themselves.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void __libc_free(void *);

extern "C" void *malloc(size_t n)
{
	if (g_counting)
		++g_allocations;
	return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b)
{
	if (g_counting)
		++g_allocations;
	return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n)
{
	// Every realloc call counts as one allocation, whatever the old and new sizes.
	if (g_counting)
		++g_allocations;
	return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void **out, size_t align, size_t n)
{
	if (g_counting)
		++g_allocations;
	void *p = __libc_memalign(align, n);
	// On failure it returns a nonzero code and leaves *out untouched, as posix_memalign's contract
	// has it.
	if (!p)
		return 12;
	*out = p;
	return 0;
}
extern "C" void *aligned_alloc(size_t align, size_t n)
{
	if (g_counting)
		++g_allocations;
	return __libc_memalign(align, n);
}
extern "C" void *memalign(size_t align, size_t n)
{
	if (g_counting)
		++g_allocations;
	return __libc_memalign(align, n);
}
// free is never counted; only calls that hand out memory are.
extern "C" void free(void *p)
{
	__libc_free(p);
}
#endif

namespace relmux {
namespace {

using test::AccessUnit;

// CPU time of the calling thread alone, in milliseconds. Sleeping or work on other threads adds
// nothing to it.
double ThreadCpuMs()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

constexpr size_t kWarmup = 30; // frames before steady state (first key frame, pools filled)

// delivery_allocations_per_frame is set only by DecodeAndDeliver; frames counts pictures that came
// out of the decoder.
struct Result {
	double cpu_ms_per_frame = 0;
	double allocations_per_frame = 0;
	double delivery_allocations_per_frame = 0;
	size_t frames = 0;
};

// libavcodec alone, with the decoder's settings.
Result BareDecode(const std::vector<AccessUnit> &units)
{
	Result r;
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	// A single decoding thread keeps libavcodec's work on this thread, where ThreadCpuMs and the
	// thread-local counters can see it.
	ctx->thread_count = 1;
	ctx->thread_type = FF_THREAD_SLICE;
	ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
	avcodec_open2(ctx, codec, nullptr);
	AVPacket *pkt = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	std::vector<uint8_t> padded;
	double start = 0;
	uint64_t allocations = 0;
	for (size_t i = 0; i < units.size(); ++i) {
		// The clock starts at the first steady unit. Per-frame figures divide by units.size() -
		// kWarmup, so 300 units give 270 measured frames.
		if (i == kWarmup)
			start = ThreadCpuMs();
		g_allocations = 0;
		g_counting = i >= kWarmup;
		// libavcodec needs AV_INPUT_BUFFER_PADDING_SIZE zero bytes after its input. pkt->size
		// excludes them. The reused vector allocates only for a unit larger than any before it,
		// and that allocation is counted.
		padded.assign(units[i].begin(), units[i].end());
		padded.resize(units[i].size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
		pkt->data = padded.data();
		pkt->size = static_cast<int>(units[i].size());
		avcodec_send_packet(ctx, pkt);
		// Drains every frame the packet made ready before the next packet is sent.
		while (avcodec_receive_frame(ctx, frame) == 0) {
			++r.frames;
			av_frame_unref(frame);
		}
		g_counting = false;
		allocations += g_allocations;
	}
	const size_t steady = units.size() - kWarmup;
	r.cpu_ms_per_frame = (ThreadCpuMs() - start) / steady;
	r.allocations_per_frame = static_cast<double>(allocations) / steady;
	av_frame_free(&frame);
	av_packet_free(&pkt);
	avcodec_free_context(&ctx);
	return r;
}

// Adds a byte from each of the first two planes to the counter, so each delivered frame is
// actually read.
void TouchFrame(void *user, const relmux_video_frame_t *f)
{
	*static_cast<uint64_t *>(user) += f->planes[0][0] + f->planes[1][0];
}

// The runtime's decoder (software here) plus delivery, synchronously on this thread.
struct DeliveringCallback final : DecodedImageCallback {
	MediaDelivery *delivery;
	uint64_t delivery_allocations = 0;
	size_t frames = 0;
	// Decode calls this on the same thread inside the counted window. The difference around
	// OnFrame is therefore the delivery share of the allocations counted for the whole Decode
	// call.
	void Decoded(VideoFrame &frame) override
	{
		++frames;
		const bool counting = g_counting;
		const uint64_t before = g_allocations;
		delivery->OnFrame(frame);
		if (counting)
			delivery_allocations += g_allocations - before;
	}
};

Result DecodeAndDeliver(const std::vector<AccessUnit> &units, int32_t manual_rotation, std::string *name)
{
	Result r;
	uint64_t sink = 0;
	MediaDelivery::Callbacks callbacks;
	callbacks.on_video_frame = TouchFrame;
	callbacks.user_data = &sink;
	MediaDelivery delivery(callbacks);
	delivery.SetManualRotation(manual_rotation);
	auto decoder = HybridH264DecoderFactory().Create(SdpVideoFormat{"H264", {}});
	DeliveringCallback callback;
	callback.delivery = &delivery;
	decoder->RegisterDecodeCompleteCallback(&callback);
	decoder->Configure({});
	double start = 0;
	uint64_t allocations = 0;
	for (size_t i = 0; i < units.size(); ++i) {
		if (i == kWarmup) {
			start = ThreadCpuMs();
			callback.delivery_allocations = 0;
		}
		EncodedImage in;
		in.data = units[i].data();
		in.size = units[i].size();
		// Consecutive units carry timestamps 3000 apart.
		in.rtp_timestamp = static_cast<uint32_t>(i * 3000);
		g_allocations = 0;
		g_counting = i >= kWarmup;
		decoder->Decode(in, false, 0);
		g_counting = false;
		allocations += g_allocations;
	}
	const size_t steady = units.size() - kWarmup;
	r.cpu_ms_per_frame = (ThreadCpuMs() - start) / steady;
	r.allocations_per_frame = static_cast<double>(allocations) / steady;
	r.delivery_allocations_per_frame = static_cast<double>(callback.delivery_allocations) / steady;
	r.frames = callback.frames;
	*name = decoder->GetDecoderInfo().implementation_name;
	return r;
}

// First packet to on_video_frame, with units fed in real time at 30 frames a second.
struct LatencySink final : VideoFrameSink {
	std::mutex mutex;
	std::condition_variable cv;
	// The feeding loop writes these and OnFrame reads them, both under mutex.
	std::vector<int64_t> arrivals; // by frame index
	std::vector<double> delays_ms;
	std::vector<double> late_ms; // past the frame's due time
	void OnFrame(const VideoFrame &f) override
	{
		const int64_t now = VideoDecodeStream::NowUs();
		std::lock_guard<std::mutex> lock(mutex);
		// Recovers the frame index from the timestamp the feeder set, for example 21000 / 3000
		// gives frame 7.
		const size_t index = f.rtp_timestamp / 3000;
		delays_ms.push_back((now - arrivals[index]) / 1000.0);
		// timestamp_us is the frame's due time, so this is how far past due the frame was
		// delivered.
		late_ms.push_back((now - f.timestamp_us) / 1000.0);
		cv.notify_all();
	}
};

// Takes a copy so sorting leaves the caller's vector alone. It picks the nearest rank with
// rounding: 90 values at p 0.95 give index 85, and p 1.0 gives the maximum.
double Percentile(std::vector<double> v, double p)
{
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

void Latency(const std::vector<AccessUnit> &units, int32_t preset, size_t count)
{
	LatencySink sink;
	// count must not exceed units.size(), since units are indexed up to count - 1.
	sink.arrivals.assign(count, 0);
	{
		// The stream exists only inside this block, so it is destroyed before the results are read
		// below.
		VideoDecodeStream stream(HybridH264DecoderFactory().Create(SdpVideoFormat{"H264", {}}), &sink, preset);
		auto next = std::chrono::steady_clock::now();
		for (size_t i = 0; i < count; ++i) {
			const int64_t arrival = VideoDecodeStream::NowUs();
			{
				std::lock_guard<std::mutex> lock(sink.mutex);
				sink.arrivals[i] = arrival;
			}
			EncodedAccessUnit unit;
			unit.data = units[i].data();
			unit.size = units[i].size();
			unit.rtp_timestamp = static_cast<uint32_t>(i * 3000);
			unit.first_packet_arrival_us = arrival;
			stream.OnAccessUnit(unit);
			// An absolute schedule of one unit every 33,333 us. Time spent in OnAccessUnit does
			// not push later arrivals back.
			next += std::chrono::microseconds(33333);
			std::this_thread::sleep_until(next);
		}
		std::unique_lock<std::mutex> lock(sink.mutex);
		// Waits at most five seconds for every frame; after that, the figures cover whatever
		// arrived.
		sink.cv.wait_for(lock, std::chrono::seconds(5), [&] { return sink.delays_ms.size() >= count; });
	}
	// The first kWarmup deliveries are left out, like the warm-up frames of the CPU figures.
	std::vector<double> delays(sink.delays_ms.begin() + kWarmup, sink.delays_ms.end());
	std::vector<double> late(sink.late_ms.begin() + kWarmup, sink.late_ms.end());
	double mean = 0;
	for (double d : delays)
		mean += d;
	mean /= delays.size();
	// A negative value means the preset has no fixed delay and is printed as adaptive.
	const int64_t target = VideoDecodeStream::PresetDelayUs(preset);
	printf("  preset %d (%s): first packet to on_video_frame mean %.2f ms, p50 %.2f, p95 %.2f, max %.2f;"
	       " past due p95 %.2f ms\n",
	       preset, target >= 0 ? (std::to_string(target / 1000) + " ms").c_str() : "adaptive", mean,
	       Percentile(delays, 0.5), Percentile(delays, 0.95), Percentile(delays, 1.0), Percentile(late, 0.95));
}

} // namespace
} // namespace relmux

int main()
{
	using namespace relmux;
	const char *fixtures[] = {"smpte_1280x720.h264", "smpte_1920x1080.h264"};
	printf("Decode + delivery against bare libavcodec (CPU time of the decoding thread, %zu warm-up frames "
	       "excluded)\n",
	       kWarmup);
	for (const char *name : fixtures) {
		const auto units = test::LoadAccessUnits(name);
		// More than kWarmup units are required, because every per-frame figure divides by the
		// steady count.
		if (units.size() <= kWarmup) {
			printf("%s: fixture missing\n", name);
			return 1;
		}
		const Result bare = BareDecode(units);
		std::string decoder_name;
		const Result plain = DecodeAndDeliver(units, 0, &decoder_name);
		// Manual rotation 90 adds rotation to delivery, so the difference from the plain run is
		// the cost of turning frames.
		const Result turned = DecodeAndDeliver(units, 90, &decoder_name);
		printf("%s (%zu frames, decoder %s)\n", name, units.size(), decoder_name.c_str());
		printf("  bare libavcodec:           %.3f ms/frame, %.1f allocations/frame\n", bare.cpu_ms_per_frame,
		       bare.allocations_per_frame);
		printf("  decode + delivery:         %.3f ms/frame (x%.3f), %.1f allocations/frame, %.2f in delivery\n",
		       plain.cpu_ms_per_frame, plain.cpu_ms_per_frame / bare.cpu_ms_per_frame,
		       plain.allocations_per_frame, plain.delivery_allocations_per_frame);
		printf("  decode + rotate 90 + del.: %.3f ms/frame (x%.3f), %.1f allocations/frame, %.2f in delivery\n",
		       turned.cpu_ms_per_frame, turned.cpu_ms_per_frame / bare.cpu_ms_per_frame,
		       turned.allocations_per_frame, turned.delivery_allocations_per_frame);
	}
	printf("Delivery delay per jitter preset (1280x720, fed at 30 fps in real time)\n");
	const auto units = test::LoadAccessUnits("smpte_1280x720.h264");
	// Each preset is fed 120 units at 30 fps, about four seconds of real time.
	for (int32_t preset : {0, 1, 2, 3})
		Latency(units, preset, 120);
	return 0;
}
