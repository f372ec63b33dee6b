// What one decoded frame costs in the camera source, in a headless libobs: the time from the
// runtime's video callback entering the source to obs_source_output_video2 returning, at 720p and
// 1080p NV12, beside a bare obs_source_output_video2 of the same frame (OBS's own copy), and the
// heap allocations made on the calling thread per frame in steady state. Prints figures only.
//
//   bench_camera_frame [frames]
#include "relmux_source.hpp"
#include "runtime_binding.hpp"
#include "services/signaling/service_manager.hpp"

#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

extern "C" void *__libc_malloc(size_t size);
// The four `__libc_` entry points are glibc's own allocator functions. The replacements below
// forward to them, so the counting hooks add a counter and nothing else, and they cannot recurse
// into themselves.
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
extern "C" void __libc_free(void *p);

namespace {
// Counted only on the measuring thread, only while a frame is being handed over.
thread_local bool counting = false;
// Both counters are per thread. Allocations made by libobs or runtime threads while a frame is
// handed over are never counted.
thread_local long mallocs = 0;
thread_local long news = 0;
} // namespace

// Each of malloc, calloc and realloc adds one to `mallocs` while `counting` is set. Releases are
// not counted, so the figures show allocations made, not net memory.
extern "C" void *malloc(size_t size)
{
	if (counting)
		++mallocs;
	return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size)
{
	if (counting)
		++mallocs;
	return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size)
{
	if (counting)
		++mallocs;
	return __libc_realloc(p, size);
}
extern "C" void free(void *p)
{
	__libc_free(p);
}
// The size is bumped to at least 1 so that a zero-size new still gets a distinct non-null pointer.
// A failed allocation throws `std::bad_alloc`, as the standard operator does. Each counted new
// also goes through `__libc_malloc` directly, so it is not counted again in `mallocs`.
void *operator new(size_t size)
{
	if (counting)
		++news;
	if (void *p = __libc_malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
	__libc_free(p);
}
// The sized delete must also go to `__libc_free`. Without it, the library's own sized delete would
// release memory that this operator new handed out.
void operator delete(void *p, size_t) noexcept
{
	__libc_free(p);
}

namespace {

struct Figures {
	double median_us = 0, p99_us = 0, mean_us = 0;
	double mallocs_per_frame = 0, news_per_frame = 0;
};

// Sorts `us` in place and needs at least one sample. For example, with 2000 frames the median is
// index 1000 and p99 is index 1980. The `std::min` clamp keeps the p99 index inside the vector for
// very small counts.
Figures Summarise(std::vector<double> &us, long malloc_count, long new_count)
{
	Figures f;
	std::sort(us.begin(), us.end());
	f.median_us = us[us.size() / 2];
	f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
	double sum = 0;
	for (double v : us)
		sum += v;
	f.mean_us = sum / static_cast<double>(us.size());
	f.mallocs_per_frame = static_cast<double>(malloc_count) / static_cast<double>(us.size());
	f.news_per_frame = static_cast<double>(new_count) / static_cast<double>(us.size());
	return f;
}

// `hand_over` runs 60 times uncounted and untimed first, so one-time allocations such as OBS's
// frame cache do not enter the steady-state figures.
template <typename Fn> Figures Measure(int frames, Fn &&hand_over)
{
	for (int i = 0; i < 60; ++i) // warm-up: OBS fills its frame cache
		hand_over();
	std::vector<double> us;
	us.reserve(static_cast<size_t>(frames));
	long m = 0, n = 0;
	for (int i = 0; i < frames; ++i) {
		// The counters are cleared per frame and added to `m` and `n`. `counting` is set only
		// between the two clock reads, so the clock calls themselves are never counted.
		mallocs = news = 0;
		auto t0 = std::chrono::steady_clock::now();
		counting = true;
		hand_over();
		counting = false;
		auto t1 = std::chrono::steady_clock::now();
		m += mallocs;
		n += news;
		us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
	}
	return Summarise(us, m, n);
}

// Builds one mid-grey NV12 frame. The interleaved UV plane is half the luma size with the same
// stride, for example 1280 bytes per row and 1280*720/2 bytes in total at 720p. The same buffers
// feed both the plug-in path and the bare OBS path, so the two measurements copy identical data.
void Run(obs_source_t *obs_source, int width, int height, int frames)
{
	auto *source = static_cast<relmux::RelmuxSource *>(obs_obj_get_data(obs_source));
	std::vector<uint8_t> luma(static_cast<size_t>(width) * height, 128);
	std::vector<uint8_t> chroma(static_cast<size_t>(width) * height / 2, 128);
	relmux_video_frame_t frame{};
	frame.width = width;
	frame.height = height;
	frame.pixel_format = 1; // NV12, as the decoders deliver
	frame.color_range = 1;
	frame.color_matrix = 1;
	frame.planes[0] = luma.data();
	frame.planes[1] = chroma.data();
	frame.strides[0] = width;
	frame.strides[1] = width;

	Figures plugin = Measure(frames, [&] { relmux::RelmuxSource::OnVideoFrame(source, &frame); });

	obs_source_frame2 bare{};
	bare.width = static_cast<uint32_t>(width);
	bare.height = static_cast<uint32_t>(height);
	bare.format = VIDEO_FORMAT_NV12;
	bare.range = VIDEO_RANGE_PARTIAL;
	bare.data[0] = luma.data();
	bare.data[1] = chroma.data();
	bare.linesize[0] = static_cast<uint32_t>(width);
	bare.linesize[1] = static_cast<uint32_t>(width);
	// Fills the bare frame's colour matrix and range limits for BT.709 partial range. The
	// plug-in's frame above asks for range 1 and matrix 1.
	video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_NV12, bare.color_matrix,
					       bare.color_range_min, bare.color_range_max);
	Figures obs_only = Measure(frames, [&] {
		// Each bare frame is stamped with the current time at hand-over.
		bare.timestamp = os_gettime_ns();
		obs_source_output_video2(obs_source, &bare);
	});

	std::printf("%dx%d NV12, %d frames:\n", width, height, frames);
	std::printf("  callback to obs_source_output_video2 returning: median %.1f us, p99 %.1f us, mean %.1f us\n",
		    plugin.median_us, plugin.p99_us, plugin.mean_us);
	std::printf("  bare obs_source_output_video2 (OBS's copy):     median %.1f us, p99 %.1f us, mean %.1f us\n",
		    obs_only.median_us, obs_only.p99_us, obs_only.mean_us);
	// Subtracting the bare OBS median isolates the time the plug-in adds on top of OBS's own copy.
	std::printf("  the plug-in's share (difference of medians): %.1f us\n", plugin.median_us - obs_only.median_us);
	std::printf("  heap allocations per frame on the calling thread: through the plug-in %.2f, bare OBS call %.2f, "
		    "the plug-in's own %.2f (operator new %.2f)\n",
		    plugin.mallocs_per_frame, obs_only.mallocs_per_frame,
		    plugin.mallocs_per_frame - obs_only.mallocs_per_frame, plugin.news_per_frame);
}

} // namespace

int main(int argc, char **argv)
{
	int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
	// A private settings folder: the source's service manager finds no account and stays offline.
	char scratch[] = "/tmp/norvane-bench-XXXXXX";
	if (!mkdtemp(scratch))
		return 1;
	setenv("XDG_CONFIG_HOME", scratch, 1);
	// `HOME` is redirected as well as `XDG_CONFIG_HOME`, so neither location leads to the user's
	// real settings.
	setenv("HOME", scratch, 1);
	unsetenv("DBUS_SESSION_BUS_ADDRESS");

	// No runtime table is installed. Frames are fed straight into `OnVideoFrame` by `Run`.
	relmux::SetRuntimeForTesting(nullptr, nullptr);
	if (!obs_startup("en-US", nullptr, nullptr)) {
		std::fprintf(stderr, "libobs did not start\n");
		return 1;
	}
	relmux::RegisterSourceType();
	obs_source_t *source = obs_source_create("norvane_cam_source", "Bench Camera", nullptr, nullptr);
	if (!source) {
		std::fprintf(stderr, "no camera source\n");
		return 1;
	}
	// Both resolutions run against the same source, 720p first.
	Run(source, 1280, 720, frames);
	Run(source, 1920, 1080, frames);
	// The source is released before the service manager shuts down and before libobs shuts down.
	obs_source_release(source);
	relmux::RelMuxServiceManager::Instance().Shutdown();
	obs_shutdown();
	// The exit status reports whether the scratch folder was removed.
	std::string rm = std::string("rm -rf ") + scratch;
	return std::system(rm.c_str()) == 0 ? 0 : 1;
}
