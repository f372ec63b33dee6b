#include "module_startup.hpp"

#include "platform/thread_name.hpp"

#include <system_error>
#include <utility>

namespace relmux {

ModuleStartup &ModuleStartup::Instance()
{
	static ModuleStartup instance;
	return instance;
}

ModuleStartup::~ModuleStartup()
{
	Wait();
}

void ModuleStartup::Start(std::function<void()> work)
{
	std::lock_guard lock(mutex);
	if (thread.joinable())
		thread.join();
	try {
		thread = std::thread([work] {
			platform::SetCurrentThreadName("norvane_start");
			work();
		});
	} catch (const std::system_error &) {
		work();
	}
}

void ModuleStartup::Wait()
{
	// Held while joining, so a second caller waits for the same thread instead of racing it.
	std::lock_guard lock(mutex);
	if (thread.joinable())
		thread.join();
}

} // namespace relmux
