// Prints the process's memory over 50 sessions with the webrtcbin sender of the same process:
// pair, stream about a second, destroy, with one runtime throughout. A session that leaves
// anything behind shows as steady growth after the first few, which warm the allocators and
// GStreamer's registries. The heap figure counts blocks the threads that live on keep cached
// (glibc's per-thread caches), which fill slowly as more sizes pass through. Not a test: run it inside a network namespace, e.g.
// scripts/in-netns.sh build/runtime/tests/peer_cycles_bench [cycles]
#include "media_peer_util.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace peertest;

namespace {

struct Media : CallbackRecorder {
	std::atomic<int> frames{0};
	static void OnVideo(void *user, const relmux_video_frame_t *)
	{
		static_cast<Media *>(user)->frames++;
	}
	static void OnAudio(void *, const float *const *, size_t, size_t, int32_t) {}
};

long ResidentKiB()
{
	std::ifstream statm("/proc/self/statm");
	long pages = 0, resident = 0;
	statm >> pages >> resident;
	return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long HeapInUseKiB()
{
	return static_cast<long>(mallinfo2().uordblks / 1024);
}

// One session that streams until `frames` frames were delivered; false when it never did.
bool Session(relmux_runtime_t *rt, int frames)
{
	PeerEvents events;
	Media media;
	EventsAndMedia<Media> both{&events, &media};
	relmux_peer_config_t config = both.Config(3);
	relmux_peer_t *peer = nullptr;
	if (relmux_peer_create(rt, &config, &peer) != RELMUX_OK)
		return false;
	bool streamed = false;
	{
		WebRtcSender sender;
		CandidateRelay relay(peer);
		streamed = AnswerSender(peer, events, sender, relay) &&
			   relmux::test::Eventually([&] { return media.frames >= frames; }, 15000);
		relay.Detach();
		relmux_peer_destroy(peer);
	}
	return streamed;
}

} // namespace

int main(int argc, char **argv)
{
	const int cycles = argc > 1 ? std::max(10, std::atoi(argv[1])) : 50;
	constexpr int kWarmUp = 10;
	relmux_runtime_t *rt = nullptr;
	if (relmux_runtime_create(nullptr, nullptr, &rt) != RELMUX_OK)
		return 1;
	long rss_base = 0, heap_base = 0;
	int failed = 0;
	for (int i = 1; i <= cycles; ++i) {
		failed += !Session(rt, 30);
		// Freed blocks go back to the system where they can, so the figure is what is held.
		malloc_trim(0);
		const long rss = ResidentKiB(), heap = HeapInUseKiB();
		if (i == kWarmUp) {
			rss_base = rss;
			heap_base = heap;
		}
		if (i == kWarmUp || i % 10 == 0)
			std::printf("after session %2d: resident %6ld KiB, heap in use %6ld KiB\n", i, rss, heap);
	}
	const long rss = ResidentKiB(), heap = HeapInUseKiB();
	const int counted = cycles - kWarmUp;
	std::printf("growth over sessions %d-%d: resident %+ld KiB (%+.1f KiB a session), heap in use %+ld KiB "
		    "(%+.1f KiB a session); %d sessions without media\n",
		    kWarmUp + 1, cycles, rss - rss_base, double(rss - rss_base) / counted, heap - heap_base,
		    double(heap - heap_base) / counted, failed);
	relmux_runtime_destroy(rt);
	return failed == 0 ? 0 : 1;
}
