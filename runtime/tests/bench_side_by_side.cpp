// Prints the receive-only peer side by side with Chromium's own WebRTC receiver, on the same
// Chromium sender (fake camera, 720p30 H.264 or the size given as WIDTHxHEIGHT, 2.5 Mbps at most),
// one after the other: offer to
// answer, to connected and to the first decoded frame for the first peer of a process (cold) and
// later ones (warm), the time from the first frame until the sender's target bitrate reaches 95 %
// of its maximum, and the receiving process's CPU per second of media. Not a test: run it inside
// a network namespace, e.g. scripts/in-netns.sh build/runtime/tests/side_by_side_bench with
// NORVANE_SOURCE_DIR set to the source tree.
#include "phone_session.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <cstdio>
#include <optional>
#include <vector>

using namespace peertest;
using Clock = std::chrono::steady_clock;
using Json = PhoneProcess::Json;

namespace {

constexpr double kMaxBitrate = 2.5e6;
constexpr int kWarmSessions = 5;

std::atomic<int> g_frames{0};
int g_width = 1280;
int g_height = 720;

void OnFrame(void *, const relmux_video_frame_t *)
{
	g_frames++;
}

double Ms(Clock::duration d)
{
	return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v)
{
	if (v.empty())
		return -1;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// CPU seconds of every thread of this process, summed by name with digits left out (one line for
// all "nicesrc3:src" and "nicesrc4:src").
std::map<std::string, double> CpuByThread()
{
	std::map<std::string, double> out;
	const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
	DIR *dir = opendir("/proc/self/task");
	if (!dir)
		return out;
	while (dirent *entry = readdir(dir)) {
		if (entry->d_name[0] == '.')
			continue;
		std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
		std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		const size_t open = text.find('('), close = text.rfind(')');
		if (open == std::string::npos || close == std::string::npos)
			continue;
		std::string name;
		for (char ch : text.substr(open + 1, close - open - 1))
			if (!std::isdigit(static_cast<unsigned char>(ch)))
				name += ch;
		std::istringstream rest(text.substr(close + 2));
		std::string field;
		double utime = 0, stime = 0;
		for (int i = 3; i <= 15 && rest >> field; ++i) {
			if (i == 14)
				utime = std::atof(field.c_str());
			if (i == 15)
				stime = std::atof(field.c_str());
		}
		out[name] += (utime + stime) / tick;
	}
	closedir(dir);
	return out;
}

double CpuSeconds()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
	double cold_answer = -1, cold_connected = -1, cold_first_frame = -1;
	std::vector<double> answer, connected, first_frame;
	double to_target_s = -1;                             // from the first frame; -1: not reached in time
	double cpu_ms_per_s = -1;                            // receiving process, per second of media
	std::vector<std::pair<std::string, double>> threads; // ms per second of media, by thread name
};

Json StartOptions()
{
	return {{"width", g_width}, {"height", g_height}, {"maxBitrate", int(kMaxBitrate)}};
}

// Polls the sender's statistics until its target bitrate reaches 95 % of the maximum.
double SecondsToTarget(PhoneProcess &phone, Clock::time_point first_frame, int timeout_s = 60)
{
	const auto deadline = first_frame + std::chrono::seconds(timeout_s);
	while (Clock::now() < deadline) {
		phone.Send({{"type", "stats"}});
		if (auto s = phone.WaitFor("stats", 5000)) {
			const double target = (*s).value("targetBitrate", 0.0);
			if (target >= 0.95 * kMaxBitrate)
				return std::chrono::duration<double>(Clock::now() - first_frame).count();
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return -1;
}

void Record(Figures &f, bool cold, double answer, double connected, double first_frame)
{
	if (cold) {
		f.cold_answer = answer;
		f.cold_connected = connected;
		f.cold_first_frame = first_frame;
	} else {
		f.answer.push_back(answer);
		f.connected.push_back(connected);
		f.first_frame.push_back(first_frame);
	}
}

std::optional<Figures> Ours(PhoneProcess &phone, relmux_runtime_t *rt)
{
	Figures f;
	for (int i = 0; i <= kWarmSessions; ++i) {
		PhoneSession session(phone);
		session.count_units = false;
		if (!session.StartPhone(StartOptions()))
			return std::nullopt;
		g_frames = 0;
		const auto t0 = Clock::now();
		relmux_peer_config_t config = session.events.Config();
		config.on_video_frame = &OnFrame;
		if (!session.Answer(rt, config))
			return std::nullopt;
		const auto t1 = Clock::now();
		if (!session.WaitConnected())
			return std::nullopt;
		const auto t2 = Clock::now();
		while (g_frames == 0 && Clock::now() - t0 < std::chrono::seconds(20))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		const auto t3 = Clock::now();
		if (g_frames == 0)
			return std::nullopt;
		Record(f, i == 0, Ms(t1 - t0), Ms(t2 - t0), Ms(t3 - t0));
		if (i == kWarmSessions) {
			f.to_target_s = SecondsToTarget(phone, t3);
			// Ten seconds of media at the rate reached: this process only receives.
			const double cpu0 = CpuSeconds();
			const auto threads0 = CpuByThread();
			const auto m0 = Clock::now();
			std::this_thread::sleep_for(std::chrono::seconds(10));
			const double seconds = std::chrono::duration<double>(Clock::now() - m0).count();
			f.cpu_ms_per_s = 1000.0 * (CpuSeconds() - cpu0) / seconds;
			for (const auto &[name, cpu] : CpuByThread()) {
				auto before = threads0.find(name);
				const double used = cpu - (before == threads0.end() ? 0.0 : before->second);
				if (used > 0)
					f.threads.emplace_back(name, 1000.0 * used / seconds);
			}
			std::sort(f.threads.begin(), f.threads.end(),
				  [](const auto &a, const auto &b) { return a.second > b.second; });
		}
	}
	return f;
}

std::optional<Figures> Chromium(PhoneProcess &phone)
{
	Figures f;
	for (int i = 0; i <= kWarmSessions; ++i) {
		Json start = StartOptions();
		start["type"] = "start";
		phone.Send(start);
		if (!phone.WaitFor("offer", 60000))
			return std::nullopt;
		phone.Send({{"type", "receive-here"}});
		auto r = phone.WaitFor("received-here", 30000);
		if (!r)
			return std::nullopt;
		const auto first_frame = Clock::now();
		Record(f, i == 0, (*r).value("answerMs", -1.0), (*r).value("connectedMs", -1.0),
		       (*r).value("firstFrameMs", -1.0));
		if (i == kWarmSessions)
			f.to_target_s = SecondsToTarget(phone, first_frame);
		phone.Send({{"type", "stop"}});
		phone.WaitFor("stopped", 10000);
		phone.Clear();
	}
	return f;
}

void Row(const char *what, double ours, double chromium, const char *unit)
{
	auto cell = [](double v, const char *u) {
		static char buf[2][32];
		static int k = 0;
		k ^= 1;
		if (v < 0)
			std::snprintf(buf[k], sizeof(buf[k]), "%s", "n/a");
		else
			std::snprintf(buf[k], sizeof(buf[k]), "%.1f %s", v, u);
		return buf[k];
	};
	const char *a = cell(ours, unit);
	const char *b = cell(chromium, unit);
	if (ours >= 0 && chromium > 0)
		std::printf("%-44s ours %-12s Chromium %-12s ratio %.2f\n", what, a, b, ours / chromium);
	else
		std::printf("%-44s ours %-12s Chromium %-12s\n", what, a, b);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && std::sscanf(argv[1], "%dx%d", &g_width, &g_height) != 2) {
		std::fprintf(stderr, "usage: side_by_side_bench [WIDTHxHEIGHT]\n");
		return 2;
	}
	std::printf("sender: %dx%d at 30 fps, at most %.1f Mbps\n", g_width, g_height, kMaxBitrate / 1e6);
	relmux_runtime_t *rt = nullptr;
	if (relmux_runtime_create(nullptr, nullptr, &rt) != RELMUX_OK)
		return 1;
	std::optional<Figures> ours, chromium;
	{
		// Each receiver meets a fresh Chromium sender, so both first sessions are cold.
		PhoneProcess phone;
		if (!phone.Ready()) {
			std::fprintf(stderr, "Chromium did not start\n");
			return 1;
		}
		ours = Ours(phone, rt);
	}
	{
		PhoneProcess phone;
		if (!phone.Ready()) {
			std::fprintf(stderr, "Chromium did not start\n");
			return 1;
		}
		chromium = Chromium(phone);
	}
	relmux_runtime_destroy(rt);
	if (!ours || !chromium) {
		std::printf("a session failed (ours %s, Chromium %s)\n", ours ? "ok" : "failed",
			    chromium ? "ok" : "failed");
		return 1;
	}
	const Figures &o = *ours, &c = *chromium;
	Row("offer to answer, cold", o.cold_answer, c.cold_answer, "ms");
	Row("offer to connected, cold", o.cold_connected, c.cold_connected, "ms");
	Row("offer to first decoded frame, cold", o.cold_first_frame, c.cold_first_frame, "ms");
	Row("offer to answer, warm (median)", Median(o.answer), Median(c.answer), "ms");
	Row("offer to connected, warm (median)", Median(o.connected), Median(c.connected), "ms");
	Row("offer to first decoded frame, warm (median)", Median(o.first_frame), Median(c.first_frame), "ms");
	Row("first frame to 95 % of target bitrate", o.to_target_s, c.to_target_s, "s");
	std::printf("%-44s ours %.1f ms/s (Chromium's receiver shares its process with the sender: not "
		    "measured)\n",
		    "receive CPU per second of media", o.cpu_ms_per_s);
	// The decoding thread runs libavcodec and little else; the rest is the cost of receiving.
	double decoding = 0;
	for (const auto &[name, ms] : o.threads)
		if (name == "norvane_video")
			decoding += ms;
	std::printf("%-44s ours %.1f ms/s (all threads but the decoding thread, norvane_video)\n",
		    "receive CPU beyond decoding", o.cpu_ms_per_s - decoding);
	for (const auto &[name, ms] : o.threads)
		std::printf("  thread %-36s %6.1f ms/s\n", name.c_str(), ms);
	return 0;
}
