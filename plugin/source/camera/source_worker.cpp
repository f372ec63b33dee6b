/*
 * Runs posted jobs in order on one thread that the first Post starts; Stop empties the queue and
 * joins, and the destructor calls Stop so the thread never outlives the worker.
 */
#include "source_worker.hpp"

namespace relmux {

SourceWorker::~SourceWorker()
{
	Stop();
}

bool SourceWorker::Post(std::function<void()> job)
{
	{
		std::lock_guard lock(mutex);
		if (stopping)
			return false;
		jobs.push_back(std::move(job));
		if (!thread.joinable())
			thread = std::thread(&SourceWorker::Run, this);
	}
	wake.notify_one();
	return true;
}

void SourceWorker::Stop()
{
	std::thread running;
	{
		std::lock_guard lock(mutex);
		stopping = true;
		jobs.clear();
		// Joined outside the lock, so a running job that posts is refused instead of deadlocking.
		running = std::move(thread);
	}
	wake.notify_one();
	if (running.joinable())
		running.join();
}

void SourceWorker::Run()
{
	std::unique_lock lock(mutex);
	for (;;) {
		wake.wait(lock, [this] { return stopping || !jobs.empty(); });
		if (stopping)
			return;
		std::function<void()> job = std::move(jobs.front());
		jobs.pop_front();
		// Posting stays possible while a job waits.
		lock.unlock();
		job();
		lock.lock();
	}
}

} // namespace relmux
