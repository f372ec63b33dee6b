#include "stream.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace pweave_phone {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Ms(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

struct Progress {
	std::mutex mutex;
	std::condition_variable cv;
	uint32_t received = 0;
	uint32_t out_of_order = 0;
	uint32_t backwards = 0;
	uint32_t first_bad = 0;
	bool stop = false;
};

void Reader(RuntimeSocket &runtime, uint32_t count, Progress &p)
{
	uint32_t expected = 0;
	std::vector<uint8_t> buf;
	for (;;) {
		{
			std::lock_guard<std::mutex> lock(p.mutex);
			if (p.stop || p.received >= count)
				return;
		}
		if (!runtime.Receive(buf, 50))
			continue;
		if (buf.size() < 4)
			continue;
		uint32_t index = (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) | buf[3];
		std::lock_guard<std::mutex> lock(p.mutex);
		if (index != expected) {
			if (p.out_of_order++ == 0)
				p.first_bad = expected;
			if (index < expected)
				++p.backwards;
		}
		expected = index + 1;
		++p.received;
		p.cv.notify_all();
	}
}

} // namespace

StreamResult RunStream(const Phone &phone, std::vector<StreamPath> &paths, RuntimeSocket &runtime,
		       const StreamPlan &plan)
{
	StreamResult result;
	Progress progress;
	std::thread reader(Reader, std::ref(runtime), plan.count, std::ref(progress));
	// Everything this thread sends on loopback passes its CPU's backlog queue. Kept on one CPU,
	// the kernel hands the copies to the receiver's sockets in the order they were sent, even when
	// a loaded machine defers that work, so only the receiver's own behaviour is under test.
	cpu_set_t old_set;
	sched_getaffinity(0, sizeof(old_set), &old_set);
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(sched_getcpu(), &one);
	sched_setaffinity(0, sizeof(one), &one);
	// And a round of sends must not be cut by the scheduler: a reordered batch held up halfway is
	// a gap the receiver rightly gives up on after its wait. Real-time priority needs root, which
	// these namespace tests have; without it the stream runs as it is.
	int old_policy = sched_getscheduler(0);
	sched_param old_param{};
	sched_getparam(0, &old_param);
	sched_param rt{};
	rt.sched_priority = 1;
	sched_setscheduler(0, SCHED_FIFO, &rt);
	std::mt19937 rng(plan.seed);
	std::uniform_real_distribution<double> unit(0.0, 1.0);

	auto payload_of = [&](uint32_t index) {
		std::vector<uint8_t> p(std::max<size_t>(plan.payload_size, 4), uint8_t(index));
		p[0] = uint8_t(index >> 24);
		p[1] = uint8_t(index >> 16);
		p[2] = uint8_t(index >> 8);
		p[3] = uint8_t(index);
		return p;
	};
	// Waits until at most `window` datagrams are outstanding; false when the stream stalled.
	auto wait_window = [&](uint32_t sent) {
		std::unique_lock<std::mutex> lock(progress.mutex);
		uint32_t last = progress.received;
		auto last_change = Clock::now();
		while (sent - progress.received >= plan.window) {
			progress.cv.wait_for(lock, std::chrono::milliseconds(50));
			if (progress.received != last) {
				last = progress.received;
				last_change = Clock::now();
			} else if (Ms(last_change, Clock::now()) > plan.stall_limit_ms) {
				return false;
			}
		}
		return true;
	};
	auto live = [&](const StreamPath &sp, uint32_t index) { return index < sp.kill_at && sp.path->fd() >= 0; };
	auto kill_due = [&](uint32_t index) {
		for (auto &sp : paths) {
			if (index == sp.kill_at)
				sp.path->Close();
		}
	};

	const size_t n = paths.size();
	if (plan.mode == StreamMode::kInterleaved) {
		for (uint32_t i = 0; i < plan.count && result.error.empty(); ++i) {
			kill_due(i);
			std::vector<size_t> alive;
			for (size_t k = 0; k < n; ++k) {
				if (live(paths[k], i))
					alive.push_back(k);
			}
			if (alive.empty()) {
				result.error = "no live path";
				break;
			}
			std::shuffle(alive.begin(), alive.end(), rng);
			size_t lo = std::min<size_t>(std::max(plan.min_copies, 1u), alive.size());
			size_t copies = lo + rng() % (alive.size() - lo + 1);
			alive.resize(copies);
			std::sort(alive.begin(), alive.end());
			auto payload = payload_of(i);
			for (size_t k : alive) {
				StreamPath &sp = paths[k];
				if (sp.loss > 0 && unit(rng) < sp.loss) {
					++result.copies_lost;
					continue;
				}
				sp.path->Send(phone.Data(sp.path->id(), plan.first_seq + i, payload, copies > 1));
				++result.copies_sent;
			}
			if (!wait_window(i + 1))
				result.error = "stalled at " + std::to_string(i);
		}
	} else {
		const uint32_t round = 8;
		// The first datagram fixes where the receiver starts counting: it goes alone.
		paths[0].path->Send(phone.Data(paths[0].path->id(), plan.first_seq, payload_of(0), false));
		++result.copies_sent;
		{
			std::unique_lock<std::mutex> lock(progress.mutex);
			progress.cv.wait_for(lock, std::chrono::milliseconds(plan.stall_limit_ms),
					     [&] { return progress.received >= 1; });
		}
		for (uint32_t base = 1; base < plan.count && result.error.empty(); base += round) {
			kill_due(base);
			uint32_t end = std::min(plan.count, base + round);
			size_t full = (base / round) % n;
			std::vector<std::vector<uint32_t>> parts(n);
			std::vector<unsigned> copies(end - base, 0);
			for (size_t k = 0; k < n; ++k) {
				if (!live(paths[k], base))
					continue;
				for (uint32_t i = base; i < end; ++i) {
					if (k == full || unit(rng) < 0.5) {
						parts[k].push_back(i);
						++copies[i - base];
					}
				}
				std::shuffle(parts[k].begin(), parts[k].end(), rng);
			}
			std::vector<std::vector<std::vector<uint8_t>>> batches(n);
			for (size_t k = 0; k < n; ++k) {
				for (uint32_t i : parts[k])
					batches[k].push_back(Encode(phone.Data(paths[k].path->id(), plan.first_seq + i,
									       payload_of(i), copies[i - base] > 1)));
			}
			auto t0 = Clock::now();
			// The path with the whole round goes first, so no datagram waits on a later call.
			for (size_t step = 0; step < n; ++step) {
				size_t k = (full + step) % n;
				if (batches[k].empty())
					continue;
				paths[k].path->SendBatch(batches[k]);
				result.copies_sent += batches[k].size();
			}
			result.max_round_ms = std::max(result.max_round_ms, Ms(t0, Clock::now()));
			if (!wait_window(end))
				result.error = "stalled at " + std::to_string(base);
		}
	}

	{
		std::unique_lock<std::mutex> lock(progress.mutex);
		auto last_change = Clock::now();
		uint32_t last = progress.received;
		while (result.error.empty() && progress.received < plan.count) {
			progress.cv.wait_for(lock, std::chrono::milliseconds(50));
			if (progress.received != last) {
				last = progress.received;
				last_change = Clock::now();
			} else if (Ms(last_change, Clock::now()) > plan.stall_limit_ms) {
				result.error = "stream ended incomplete";
			}
		}
		progress.stop = true;
		result.received = progress.received;
		result.out_of_order = progress.out_of_order;
		result.backwards = progress.backwards;
		result.first_bad_index = progress.first_bad;
	}
	reader.join();
	sched_setscheduler(0, old_policy, &old_param);
	sched_setaffinity(0, sizeof(old_set), &old_set);
	return result;
}

} // namespace pweave_phone
