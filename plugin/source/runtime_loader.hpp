#pragma once

#include <mutex>
#include <string>

#include "norvane_cam_webrtc.h"

// Binds the media runtime library that sits beside this module and owns the one runtime of the
// process. Everything else reaches the runtime through the table and handle handed out here.
class RuntimeLoader {
public:
	static RuntimeLoader &Instance();

	// True when the library is loaded and the runtime exists, loading both now if needed. A
	// failure keeps nothing, so the next call tries again; *error (when given) says why.
	bool EnsureLoaded(std::string *error);
	// Valid until Unload; NULL while nothing is loaded.
	const relmux_vtable_t *GetVTable();
	relmux_runtime_t *GetRuntime();
	// Destroys the runtime and frees the library; does nothing when nothing is loaded.
	void Unload();

	RuntimeLoader(const RuntimeLoader &) = delete;
	RuntimeLoader &operator=(const RuntimeLoader &) = delete;

private:
	RuntimeLoader() = default;
	~RuntimeLoader();

	void UnloadLocked();

	std::mutex mutex;
	void *module = nullptr;                  // guarded by mutex
	const relmux_vtable_t *vtable = nullptr; // guarded by mutex
	relmux_runtime_t *runtime = nullptr;     // guarded by mutex
};

// The runtime's log lines go to standard error with the wrapper's prefix.
void RuntimeLogCallback(void *user_data, int32_t level, const char *message);
