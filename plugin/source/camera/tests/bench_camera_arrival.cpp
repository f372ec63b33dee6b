// Arrival-to-OBS delay per jitter preset: Chromium streams to a peer of the runtime on loopback,
// whose decoded frames go through the camera source's frame callback into a headless libobs,
// as in the plug-in. For each frame: from its first packet at the runtime (the access unit's
// arrival time, CLOCK_MONOTONIC) to obs_source_output_video2 having returned. Prints figures.
//
// Run inside a network namespace under Xvfb (libobs needs a display), with NORVANE_SOURCE_DIR
// set: scripts/bench.sh does both.
#include "phone_session.hpp"
#include "relmux_source.hpp"
#include "runtime_binding.hpp"
#include "services/signaling/service_manager.hpp"

#include <obs.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

using namespace peertest;

namespace {

int64_t NowUs()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::mutex g_mutex;
std::deque<int64_t> g_arrivals;    // g_mutex: access units not yet seen decoded, oldest first
std::vector<double> g_delays_ms;   // g_mutex
std::vector<double> g_past_due_ms; // g_mutex: OBS holding the frame after its due time
relmux::RelmuxSource *g_camera = nullptr;
bool g_measuring = false; // g_mutex

// Notes each access unit's arrival on its way to the decoder.
struct ArrivalTap : relmux::VideoAccessUnitSink {
	std::shared_ptr<relmux::VideoAccessUnitSink> inner;
	void OnAccessUnit(const relmux::EncodedAccessUnit &unit) override
	{
		{
			std::lock_guard lock(g_mutex);
			g_arrivals.push_back(unit.first_packet_arrival_us);
		}
		inner->OnAccessUnit(unit);
	}
};

// The runtime's video callback: the camera source's, then the clock.
void OnVideoFrame(void *, const relmux_video_frame_t *frame)
{
	relmux::RelmuxSource::OnVideoFrame(g_camera, frame);
	const int64_t held = NowUs();
	std::lock_guard lock(g_mutex);
	if (g_arrivals.empty())
		return;
	const int64_t arrival = g_arrivals.front();
	g_arrivals.pop_front();
	if (g_measuring && arrival > 0) {
		g_delays_ms.push_back(double(held - arrival) / 1000.0);
		g_past_due_ms.push_back(double(held - frame->timestamp_us) / 1000.0);
	}
}

bool AnswerWithTap(PhoneSession &s, relmux_runtime_t *rt, relmux_peer_config_t config)
{
	{
		std::lock_guard<std::mutex> lock(s.events.mutex);
		s.events.forward_candidate = [&s](int mline, const std::string &c, const std::string &mid) {
			s.phone.Send({{"type", "candidate"}, {"candidate", c}, {"sdpMid", mid}, {"sdpMLineIndex", mline}});
		};
	}
	if (relmux_peer_create(rt, &config, &s.peer) != RELMUX_OK)
		return false;
	auto tap = std::make_shared<ArrivalTap>();
	tap->inner = s.peer->impl->Media()->VideoSink();
	s.peer->impl->SetVideoSink(tap);
	char *text = nullptr;
	if (relmux_peer_set_remote_offer_and_create_answer(s.peer, s.offer.c_str(), &text) != RELMUX_OK)
		return false;
	s.answer = text;
	relmux_free_string(text);
	s.phone.Send({{"type", "answer"}, {"sdp", s.answer}});
	s.relay.Attach(s.peer);
	return true;
}

double Percentile(std::vector<double> v, double p)
{
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

} // namespace

int main(int argc, char **argv)
{
	const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
	char scratch[] = "/tmp/norvane-bench-XXXXXX";
	if (!mkdtemp(scratch))
		return 1;
	setenv("XDG_CONFIG_HOME", scratch, 1);
	unsetenv("DBUS_SESSION_BUS_ADDRESS");
	relmux::SetRuntimeForTesting(nullptr, nullptr); // the bench drives the peer itself
	if (!obs_startup("en-US", nullptr, nullptr)) {
		std::fprintf(stderr, "libobs did not start (no display?)\n");
		return 1;
	}
	relmux::RegisterSourceType();
	obs_source_t *source = obs_source_create("norvane_cam_source", "Bench Camera", nullptr, nullptr);
	g_camera = static_cast<relmux::RelmuxSource *>(obs_obj_get_data(source));

	relmux_runtime_t *rt = nullptr;
	if (relmux_runtime_create(nullptr, nullptr, &rt) != RELMUX_OK)
		return 1;
	PhoneProcess phone;
	if (!phone.Ready()) {
		std::fprintf(stderr, "Chromium did not start\n");
		return 1;
	}
	const char *names[] = {"0 (15 ms)", "1 (35 ms)", "2 (60 ms)", "3 (adaptive)"};
	std::printf("arrival of a frame's first packet at the runtime to OBS holding the frame, %d s per preset\n",
		    seconds);
	for (int preset = 0; preset < 4; ++preset) {
		PhoneSession session(phone);
		if (!session.StartPhone())
			break;
		relmux_peer_config_t config = session.events.Config();
		config.jitter_preset = preset;
		config.on_video_frame = &OnVideoFrame;
		if (!AnswerWithTap(session, rt, config) || !session.WaitConnected()) {
			std::printf("preset %-13s no connection\n", names[preset]);
			continue;
		}
		std::this_thread::sleep_for(std::chrono::seconds(2)); // the encoder ramps up
		{
			std::lock_guard lock(g_mutex);
			g_delays_ms.clear();
			g_past_due_ms.clear();
			g_measuring = true;
		}
		std::this_thread::sleep_for(std::chrono::seconds(seconds));
		std::vector<double> delays, past_due;
		size_t queued;
		{
			std::lock_guard lock(g_mutex);
			g_measuring = false;
			delays = g_delays_ms;
			past_due = g_past_due_ms;
			queued = g_arrivals.size();
		}
		session.Close();
		{
			std::lock_guard lock(g_mutex);
			g_arrivals.clear();
		}
		if (delays.empty()) {
			std::printf("preset %-13s no frames\n", names[preset]);
			continue;
		}
		std::printf("preset %-13s median %6.1f ms  p90 %6.1f ms  max %6.1f ms  | after due time: median %5.2f ms"
			    "  p90 %5.2f ms  (%zu frames, %zu units undecoded at the end)\n",
			    names[preset], Percentile(delays, 0.5), Percentile(delays, 0.9), Percentile(delays, 1.0),
			    Percentile(past_due, 0.5), Percentile(past_due, 0.9), delays.size(), queued);
	}
	relmux_runtime_destroy(rt);
	obs_source_release(source);
	relmux::RelMuxServiceManager::Instance().Shutdown();
	obs_shutdown();
	std::string rm = std::string("rm -rf ") + scratch;
	return std::system(rm.c_str()) == 0 ? 0 : 1;
}
