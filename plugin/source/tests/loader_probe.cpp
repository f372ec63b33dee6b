// The runtime loader inside a module of its own, so a test can place copies of it in folders of
// its choosing and the loader finds its library through its real module path.
#include <cstring>
#include <string>

#include "runtime_loader.hpp"

#define PROBE_API extern "C" __attribute__((visibility("default")))

// Writes the error into buf when buf is given; leaves buf alone on success.
PROBE_API bool probe_ensure_loaded(char *buf, size_t size)
{
	if (!buf) {
		return RuntimeLoader::Instance().EnsureLoaded(nullptr);
	}
	std::string error = buf;
	bool ok = RuntimeLoader::Instance().EnsureLoaded(&error);
	snprintf(buf, size, "%s", error.c_str());
	return ok;
}

PROBE_API const relmux_vtable_t *probe_get_vtable()
{
	return RuntimeLoader::Instance().GetVTable();
}

PROBE_API relmux_runtime_t *probe_get_runtime()
{
	return RuntimeLoader::Instance().GetRuntime();
}

PROBE_API void probe_unload()
{
	RuntimeLoader::Instance().Unload();
}

PROBE_API void probe_log(const char *message)
{
	RuntimeLogCallback(nullptr, 1, message);
}
