/*
 * Finds the runtime library beside this module, checks the function table it exports and creates
 * the process's one runtime, keeping library handle, table and runtime together under one mutex.
 * EnsureLoaded stores the three only after every check has passed and closes the library on any
 * failure, so a failed attempt leaves nothing behind. UnloadLocked, used by Unload and by the
 * destructor, destroys the runtime before it closes the library.
 */
#include "runtime_loader.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace {

constexpr const char *kRuntimeFileName = "norvane_cam_webrtc.so";
constexpr const char *kVTableExport = "relmux_get_vtable";
constexpr uint32_t kMinVTableSize = 104;

// The runtime lives in the folder this module was loaded from, which is on no search path.
std::string RuntimeLibraryPath()
{
	Dl_info info{};
	// dladdr on a function of this module yields this module's own file; for example
	// /opt/p/norvane-cam.so is cut after its last slash to /opt/p/ and becomes
	// /opt/p/norvane_cam_webrtc.so.
	if (dladdr(reinterpret_cast<const void *>(&RuntimeLogCallback), &info) == 0 || !info.dli_fname ||
	    !*info.dli_fname) {
		return kRuntimeFileName;
	}
	std::string path = info.dli_fname;
	size_t slash = path.find_last_of('/');
	if (slash == std::string::npos) {
		return kRuntimeFileName;
	}
	path.resize(slash + 1);
	return path + kRuntimeFileName;
}

void SetError(std::string *error, std::string text)
{
	if (error) {
		*error = std::move(text);
	}
}

} // namespace

RuntimeLoader &RuntimeLoader::Instance()
{
	static RuntimeLoader instance;
	return instance;
}

RuntimeLoader::~RuntimeLoader()
{
	std::lock_guard lock(mutex);
	UnloadLocked();
}

bool RuntimeLoader::EnsureLoaded(std::string *error)
{
	std::lock_guard lock(mutex);
	if (vtable && runtime) {
		return true;
	}

	void *lib = dlopen(RuntimeLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!lib) {
		// The bare name falls back to the normal search, which also finds a library already
		// resident under that soname; dlerror then reports this second attempt.
		lib = dlopen(kRuntimeFileName, RTLD_NOW | RTLD_LOCAL);
	}
	if (!lib) {
		const char *reason = dlerror();
		SetError(error, std::string("dlopen failed for ") + kRuntimeFileName + " (" +
				    (reason ? reason : "unknown error") + ")");
		return false;
	}

	auto get_vtable = reinterpret_cast<const relmux_vtable_t *(*)()>(dlsym(lib, kVTableExport));
	if (!get_vtable) {
		dlclose(lib);
		SetError(error, std::string(kVTableExport) + " symbol missing in " + kRuntimeFileName);
		return false;
	}

	const relmux_vtable_t *table = get_vtable();
	// A null table counts as a mismatch; tables shorter than 104 bytes are refused, and the ABI
	// version must match exactly.
	if (!table || table->struct_size < kMinVTableSize || table->abi_version != RELMUX_ABI_VERSION) {
		dlclose(lib);
		SetError(error, std::string(kRuntimeFileName) + " ABI version mismatch");
		return false;
	}

	relmux_runtime_t *created = nullptr;
	if (table->runtime_create(RuntimeLogCallback, nullptr, &created) != RELMUX_OK || !created) {
		dlclose(lib);
		SetError(error, "relmux_runtime_create failed");
		return false;
	}

	module = lib;
	vtable = table;
	runtime = created;
	return true;
}

const relmux_vtable_t *RuntimeLoader::GetVTable()
{
	std::lock_guard lock(mutex);
	return vtable;
}

relmux_runtime_t *RuntimeLoader::GetRuntime()
{
	std::lock_guard lock(mutex);
	return runtime;
}

void RuntimeLoader::Unload()
{
	std::lock_guard lock(mutex);
	UnloadLocked();
}

// Expects mutex held.
void RuntimeLoader::UnloadLocked()
{
	if (vtable && runtime) {
		vtable->runtime_destroy(runtime);
		runtime = nullptr;
	}
	vtable = nullptr;
	if (module) {
		dlclose(module);
		module = nullptr;
	}
}

void RuntimeLogCallback(void *, int32_t, const char *message)
{
	if (!message) {
		return;
	}
	try {
		// One write per line, so lines from several threads do not interleave.
		std::string line = std::string("[Vivorov Odu wrapper] ") + message + "\n";
		fwrite(line.data(), 1, line.size(), stderr);
	} catch (...) {
		// Called from the runtime through a C pointer: nothing may escape.
	}
}
