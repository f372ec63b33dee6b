// The start-up thread: its work runs beside the caller, and everyone who waits for it returns
// only once the work has finished, however many wait at once.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_startup.hpp"

using relmux::ModuleStartup;

namespace {

// Holds the work until the test lets it go.
class Latch {
public:
	void Open()
	{
		std::lock_guard lock(mutex);
		open = true;
		cv.notify_all();
	}
	void WaitOpen()
	{
		std::unique_lock lock(mutex);
		cv.wait(lock, [this] { return open; });
	}

private:
	std::mutex mutex;
	std::condition_variable cv;
	bool open = false;
};

} // namespace

TEST(ModuleStartup, WaitWithoutWorkReturns)
{
	ModuleStartup::Instance().Wait();
	ModuleStartup::Instance().Wait();
}

TEST(ModuleStartup, WorkRunsOnANamedThreadOfItsOwn)
{
	std::thread::id ran_on;
	std::string name;
	ModuleStartup::Instance().Start([&] {
		ran_on = std::this_thread::get_id();
		char buf[16] = {};
		pthread_getname_np(pthread_self(), buf, sizeof(buf));
		name = buf;
	});
	ModuleStartup::Instance().Wait();
	EXPECT_NE(ran_on, std::thread::id());
	EXPECT_NE(ran_on, std::this_thread::get_id());
	EXPECT_EQ(name, "norvane_start");
}

TEST(ModuleStartup, EveryWaiterReturnsAfterTheWork)
{
	Latch latch;
	std::atomic<bool> done{false};
	// The caller of Start is not held up by work that cannot finish yet.
	ModuleStartup::Instance().Start([&] {
		latch.WaitOpen();
		done = true;
	});

	std::atomic<int> returned{0};
	std::atomic<int> early{0};
	std::vector<std::thread> waiters;
	for (int i = 0; i < 4; i++) {
		waiters.emplace_back([&] {
			ModuleStartup::Instance().Wait();
			if (!done)
				early++;
			returned++;
		});
	}
	latch.Open();
	for (auto &t : waiters)
		t.join();
	EXPECT_EQ(returned, 4);
	EXPECT_EQ(early, 0);
	EXPECT_TRUE(done);
}

TEST(ModuleStartup, ASecondStartFollowsTheFirst)
{
	std::vector<int> order;
	std::mutex m;
	ModuleStartup::Instance().Start([&] {
		std::lock_guard lock(m);
		order.push_back(1);
	});
	ModuleStartup::Instance().Start([&] {
		std::lock_guard lock(m);
		order.push_back(2);
	});
	ModuleStartup::Instance().Wait();
	EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
