#include "services/pweave/pweave_adb.hpp"

#include "platform/process.hpp"

#include <cstdlib>

namespace relmux {

std::vector<std::string> AdbCandidates()
{
	std::vector<std::string> out{"adb"};
	if (const char *sdk = std::getenv("ANDROID_HOME"); sdk && *sdk)
		out.push_back(std::string(sdk) + "/platform-tools/adb");
	if (const char *home = std::getenv("HOME"); home && *home)
		out.push_back(std::string(home) + "/Android/Sdk/platform-tools/adb");
	return out;
}

void AdbReverse(uint16_t port)
{
	const std::string forward = "tcp:" + std::to_string(port);
	for (const auto &adb : AdbCandidates()) {
		// The child is reaped on a thread of its own; its exit code does not matter.
		if (platform::SpawnDetached({adb, "reverse", forward, forward}))
			return;
	}
}

} // namespace relmux
