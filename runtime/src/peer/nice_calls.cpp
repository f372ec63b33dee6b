/*
 * Finds, once per process, the libnice functions of the copy already loaded into it and shares
 * them as one table. LoadedNiceCalls opens the library only if it is already present and resolves
 * each symbol through Resolve. It hands out the table only when every symbol resolved.
 */
#include "peer/nice_calls.hpp"

#include <dlfcn.h>

#include <mutex>

namespace relmux {

namespace {

constexpr const char *kNiceLibrary = "libnice.so.10";

template<typename Fn> bool Resolve(void *library, const char *name, Fn *out)
{
	*out = reinterpret_cast<Fn>(dlsym(library, name));
	return *out != nullptr;
}

} // namespace

const NiceCalls *LoadedNiceCalls()
{
	static NiceCalls calls{};
	static bool ok = false;
	static std::once_flag once;
	std::call_once(once, [] {
		// RTLD_NOLOAD: only the copy the ICE plug-in uses; the reference is kept for the process.
		void *library = dlopen(kNiceLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
		// If libnice is not loaded at the first call, call_once never runs again, so every later
		// call also returns nullptr.
		if (!library)
			return;
		// The chain stops at the first missing symbol, so ok stays false and a partly filled table
		// is never returned.
		ok = Resolve(library, "nice_agent_get_local_credentials", &calls.get_local_credentials) &&
		     Resolve(library, "nice_agent_set_local_credentials", &calls.set_local_credentials) &&
		     Resolve(library, "nice_agent_set_remote_credentials", &calls.set_remote_credentials) &&
		     Resolve(library, "nice_agent_restart", &calls.restart) &&
		     Resolve(library, "nice_agent_get_local_candidates", &calls.get_local_candidates) &&
		     Resolve(library, "nice_agent_generate_local_candidate_sdp",
			     &calls.generate_local_candidate_sdp) &&
		     Resolve(library, "nice_candidate_free", &calls.candidate_free);
	});
	return ok ? &calls : nullptr;
}

} // namespace relmux
