#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace relmux {

// A source's own thread for the work that OBS's threads hand over because it may wait: for the
// session lock that the signaling handlers hold, for the runtime's threads or for the service
// manager. Jobs run one at a time in the order posted; Post never waits for a job.
class SourceWorker {
public:
	SourceWorker() = default;
	~SourceWorker();
	SourceWorker(const SourceWorker &) = delete;
	SourceWorker &operator=(const SourceWorker &) = delete;

	// False, and the job dropped, once Stop has begun.
	bool Post(std::function<void()> job);
	// Drops the jobs not yet started, waits for the running one and ends the thread. Not from a
	// job.
	void Stop();

private:
	void Run();

	std::mutex mutex;
	std::condition_variable wake;
	std::deque<std::function<void()>> jobs; // mutex
	bool stopping = false;                  // mutex
	std::thread thread;                     // started by the first Post, under mutex
};

} // namespace relmux
