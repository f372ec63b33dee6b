// Prints how fast the peer answers and connects against Chromium on loopback. Not a test: run it
// inside a network namespace, e.g. scripts/in-netns.sh build/runtime/tests/peer_chromium_bench
// with NORVANE_SOURCE_DIR set to the source tree.
#include "phone_session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace peertest;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d)
{
	return std::chrono::duration<double, std::milli>(d).count();
}

void Print(const char *what, std::vector<double> v)
{
	if (v.empty()) {
		std::printf("%-34s no samples\n", what);
		return;
	}
	std::sort(v.begin(), v.end());
	std::printf("%-34s min %7.2f ms  median %7.2f ms  max %7.2f ms  (n=%zu)\n", what, v.front(), v[v.size() / 2],
		    v.back(), v.size());
}

} // namespace

int main(int argc, char **argv)
{
	// An optional argument picks the jitter preset (default: none, adaptive).
	const int preset = argc > 1 ? std::atoi(argv[1]) : 3;
	relmux_runtime_t *rt = nullptr;
	if (relmux_runtime_create(nullptr, nullptr, &rt) != RELMUX_OK)
		return 1;
	PhoneProcess phone;
	if (!phone.Ready()) {
		std::fprintf(stderr, "Chromium did not start\n");
		return 1;
	}

	std::vector<double> create_ms, answer_ms, connected_ms, first_unit_ms;
	for (int i = 0; i < 11; ++i) {
		PhoneSession session(phone);
		if (!session.StartPhone())
			break;
		const auto t0 = Clock::now();
		relmux_peer_config_t config = session.events.Config();
		config.jitter_preset = preset;
		if (!session.Answer(rt, config))
			break;
		const auto t1 = Clock::now();
		if (!session.WaitConnected())
			break;
		const auto t2 = Clock::now();
		if (!session.WaitUnits(1))
			break;
		const auto t3 = Clock::now();
		(void)t1;
		if (i == 0) {
			// The first peer of the process: what a phone meets when it pairs first.
			std::printf(
			    "first peer of the process (cold): creation %.2f ms, answer %.2f ms, connected %.2f ms, "
			    "first access unit %.2f ms\n",
			    Ms(session.create_time), Ms(session.answer_time), Ms(t2 - t0), Ms(t3 - t0));
			continue;
		}
		create_ms.push_back(Ms(session.create_time));
		answer_ms.push_back(Ms(session.answer_time));
		connected_ms.push_back(Ms(t2 - t0));
		first_unit_ms.push_back(Ms(t3 - t0));
	}
	Print("peer creation, warm", create_ms);
	Print("answer, warm", answer_ms);
	Print("offer to connected (with creation)", connected_ms);
	Print("offer to first access unit", first_unit_ms);
	relmux_runtime_destroy(rt);
	return 0;
}
