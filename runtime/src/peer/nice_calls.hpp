#pragma once

#include <nice/agent.h>

namespace relmux {

// The few libnice calls an ICE restart makes. libnice is not linked: loading it with the runtime
// would bind it and the UPnP and HTTP libraries behind it on the host's thread at start, for a
// call that only comes with a restart. Any agent comes from webrtcbin's ICE plug-in, which has
// loaded libnice by then; these are that copy's functions.
struct NiceCalls {
	decltype(&nice_agent_get_local_credentials) get_local_credentials;
	decltype(&nice_agent_set_local_credentials) set_local_credentials;
	decltype(&nice_agent_set_remote_credentials) set_remote_credentials;
	decltype(&nice_agent_restart) restart;
	decltype(&nice_agent_get_local_candidates) get_local_candidates;
	decltype(&nice_agent_generate_local_candidate_sdp) generate_local_candidate_sdp;
	decltype(&nice_candidate_free) candidate_free;
};

// The calls, resolved once; nullptr when libnice is not loaded or lacks one of them.
const NiceCalls *LoadedNiceCalls();

} // namespace relmux
