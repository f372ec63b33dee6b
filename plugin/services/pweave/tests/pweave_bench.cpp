// Prints how many DATA packets per second the receiver's one I/O thread moves from a phone path
// to the runtime's socket, and how much latency in-order delivery adds. Run it inside a network
// namespace of its own, e.g. scripts/in-netns.sh build/plugin/services/pweave/tests/pweave_bench

#include "pweave_phone.hpp"
#include "test_env.hpp"

#include "services/pweave/pweave_receiver.hpp"
#include "services/pweave/pweave_stun.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace pweave_phone;
using Clock = std::chrono::steady_clock;

namespace {

// Nanoseconds the receiver's I/O thread has spent on a CPU (from the scheduler's statistics),
// so the figure holds on a busy machine too.
uint64_t IoThreadCpuNs()
{
	namespace fs = std::filesystem;
	for (const auto &e : fs::directory_iterator("/proc/self/task")) {
		std::ifstream comm(e.path() / "comm");
		std::string name;
		std::getline(comm, name);
		if (name != "pweave_io")
			continue;
		std::ifstream stat(e.path() / "schedstat");
		uint64_t ns = 0;
		stat >> ns;
		return ns;
	}
	return 0;
}

int64_t NowNs()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Rig {
	relmux::PWeaveReceiver rx;
	RuntimeSocket runtime;
	std::unique_ptr<Path> a, b;
	std::unique_ptr<Phone> phone;

	bool Open()
	{
		rx.Start(0, 0, false);
		auto cfg = rx.GetBondConfig();
		rx.SetRuntimeAddress("127.0.0.1", runtime.port());
		uint16_t port = 0;
		std::string ip;
		for (const auto &e : cfg.endpoints) {
			if (e.kind == "lan_udp") {
				port = e.port;
				ip = e.ip;
			}
		}
		if (port == 0)
			return false;
		phone = std::make_unique<Phone>(cfg.session_id, TokenFromHex(cfg.auth_token));
		a = Path::Udp(2, ip, port);
		b = Path::Udp(0, ip, port);
		return a && b && phone->Open(*a) && phone->Open(*b);
	}
};

// Throughput: one path, batches of 32, at most `window` packets outstanding.
void Throughput(uint32_t count, size_t payload)
{
	Rig rig;
	if (!rig.Open()) {
		std::printf("set-up failed\n");
		return;
	}
	std::atomic<uint32_t> received{0};
	std::thread reader([&] {
		std::vector<uint8_t> buf;
		while (received.load() < count && rig.runtime.Receive(buf, 2000))
			received.fetch_add(1);
	});
	const uint64_t cpu0 = IoThreadCpuNs();
	const uint32_t window = 256, batch = 32;
	auto t0 = Clock::now();
	std::vector<std::vector<uint8_t>> packets;
	std::vector<uint8_t> data(payload, 0x5A);
	for (uint32_t i = 0; i < count; i += batch) {
		while (i - received.load() > window - batch) {
			std::this_thread::yield();
			if (Clock::now() - t0 > std::chrono::seconds(60))
				break;
		}
		packets.clear();
		for (uint32_t k = i; k < std::min(count, i + batch); ++k)
			packets.push_back(Encode(rig.phone->Data(2, k + 1, data, false)));
		rig.a->SendBatch(packets);
	}
	reader.join();
	double secs = std::chrono::duration<double>(Clock::now() - t0).count();
	double cpu = double(IoThreadCpuNs() - cpu0) / 1e9;
	auto t = rig.rx.GetTelemetry();
	std::printf("throughput: %u DATA packets of %zu payload bytes in %.2f s: %.0f packets/s wall clock; the I/O "
		    "thread used %.2f s of one core: %.0f packets per core-second (delivered %llu, skipped %llu)\n",
		    received.load(), payload, secs, received.load() / secs, cpu, cpu > 0 ? received.load() / cpu : 0.0,
		    (unsigned long long)t.delivered, (unsigned long long)t.skipped);
}

struct Lat {
	double p50_us, p99_us;
	size_t n;
};

Lat Percentiles(std::vector<int64_t> v)
{
	if (v.empty())
		return {0, 0, 0};
	std::sort(v.begin(), v.end());
	return {v[v.size() / 2] / 1000.0, v[v.size() * 99 / 100] / 1000.0, v.size()};
}

// Paced packets with the send time inside; the runtime side measures one-way latency.
// mode 0: straight to the runtime socket (no receiver), 1: through the receiver in order,
// 2: through the receiver, pairs swapped across two paths, 3: 1 % lost, no redundancy.
Lat Latency(int mode, uint32_t count)
{
	Rig rig;
	if (!rig.Open())
		return {0, 0, 0};
	std::unique_ptr<Path> direct = Path::Udp(9, "127.0.0.1", rig.runtime.port());
	std::vector<int64_t> samples;
	std::atomic<bool> done{false};
	std::thread reader([&] {
		std::vector<uint8_t> buf;
		while (!done.load()) {
			if (!rig.runtime.Receive(buf, 100) || buf.size() < 8)
				continue;
			int64_t sent;
			std::memcpy(&sent, buf.data(), 8);
			samples.push_back(NowNs() - sent);
		}
	});
	uint32_t seq = 1;
	auto payload = [] {
		std::vector<uint8_t> p(100, 0);
		int64_t now = NowNs();
		std::memcpy(p.data(), &now, 8);
		return p;
	};
	for (uint32_t i = 0; i < count; ++i) {
		if (mode == 0) {
			direct->SendRaw(payload());
		} else if (mode == 1) {
			rig.a->Send(rig.phone->Data(2, seq++, payload(), false));
		} else if (mode == 2) {
			auto p = payload();
			rig.b->Send(rig.phone->Data(0, seq + 1, p, false));
			rig.a->Send(rig.phone->Data(2, seq, p, false));
			seq += 2;
		} else {
			if (i % 100 != 50)
				rig.a->Send(rig.phone->Data(2, seq, payload(), false));
			++seq;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	done = true;
	reader.join();
	return Percentiles(samples);
}

} // namespace

int main()
{
	// No packet leaves for the built-in STUN host, and no real adb runs.
	relmux::SetPWeaveStunServer({"127.0.0.1", 9});
	FakeAdb adb;
	// One adapter for the phone's paths (inside the namespace this program runs in).
	if (!AddVeth("wlan0", {"10.201.0.1/24"})) {
		std::printf("needs root inside a network namespace of its own\n");
		return 1;
	}
	Throughput(500000, 100);
	Throughput(200000, 1200);
	Lat direct = Latency(0, 4000);
	std::printf("latency straight to the runtime socket: p50 %.1f us, p99 %.1f us (%zu)\n", direct.p50_us,
		    direct.p99_us, direct.n);
	const char *names[] = {"", "in order", "pairs swapped across two paths", "1 % lost, no redundancy"};
	for (int mode = 1; mode <= 3; ++mode) {
		Lat l = Latency(mode, 4000);
		std::printf(
		    "through the receiver, %s: p50 %.1f us, p99 %.1f us (%zu); added p50 %.1f us, p99 %.1f us\n",
		    names[mode], l.p50_us, l.p99_us, l.n, l.p50_us - direct.p50_us, l.p99_us - direct.p99_us);
	}
	return 0;
}
