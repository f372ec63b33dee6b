#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace relmux {

// The part of the module's start that OBS need not wait for (starting the service manager) runs on
// a thread of its own. Whatever needs it done calls Wait first: the
// Tools-menu entry and the module's unload; the exit-time destructor waits as well, so the thread
// never outlives the module.
class ModuleStartup {
public:
	static ModuleStartup &Instance();

	// Runs work on the start-up thread; on the caller's thread when no thread can be made.
	void Start(std::function<void()> work);
	// Returns once the work given to Start has finished; at once when there is none.
	void Wait();

	ModuleStartup(const ModuleStartup &) = delete;
	ModuleStartup &operator=(const ModuleStartup &) = delete;

private:
	ModuleStartup() = default;
	~ModuleStartup();

	std::mutex mutex;
	std::thread thread; // guarded by mutex
};

} // namespace relmux
