// The exported C interface: argument checks, the function table, and a guard that turns
// any exception into an error code so nothing unwinds into the caller.
#include "norvane_cam_webrtc.h"

#include "peer/peer.hpp"
#include "runtime.hpp"

#include <cstdlib>
#include <exception>
#include <new>

namespace {

// Returns fn's own status when it completes. std::bad_alloc always maps to RELMUX_ERR_CREATE, and
// any other exception maps to the per-call code in on_exception, so no exception crosses the C
// boundary.
template<typename F> int32_t Guard(F &&fn, int32_t on_exception)
{
	try {
		return fn();
	} catch (const std::bad_alloc &) {
		return RELMUX_ERR_CREATE;
	} catch (...) {
		return on_exception;
	}
}

// Used for the destroy calls, which have no status to report, so exceptions are dropped.
template<typename F> void GuardVoid(F &&fn)
{
	try {
		fn();
	} catch (...) {
	}
}

// constexpr, so the table is built at compile time and relmux_get_vtable can be called before any
// runtime exists.
constexpr relmux_vtable_t kVTable = {
    sizeof(relmux_vtable_t),
    RELMUX_ABI_VERSION,
    relmux_get_abi_version,
    relmux_runtime_create,
    relmux_runtime_destroy,
    relmux_peer_create,
    relmux_peer_destroy,
    relmux_peer_set_remote_offer_and_create_answer,
    relmux_peer_add_ice_candidate,
    relmux_peer_set_jitter_preset,
    relmux_peer_set_manual_rotation,
    relmux_peer_send_ctrl_message,
    relmux_peer_get_telemetry,
    relmux_free_string,
};

// Keeps the layout the header documents for struct_size; a field added to relmux_vtable_t without
// a matching initializer here fails this check.
static_assert(sizeof(relmux_vtable_t) == 104, "the function table is 104 bytes");

} // namespace

extern "C" {

const relmux_vtable_t *relmux_get_vtable(void)
{
	return &kVTable;
}

uint32_t relmux_get_abi_version(void)
{
	return RELMUX_ABI_VERSION;
}

int32_t relmux_runtime_create(relmux_log_fn log_fn, void *user_data, relmux_runtime_t **out)
{
	return Guard([&] { return relmux::CreateRuntime(log_fn, user_data, out); }, RELMUX_ERR_CREATE);
}

void relmux_runtime_destroy(relmux_runtime_t *runtime)
{
	GuardVoid([&] { relmux::DestroyRuntime(runtime); });
}

int32_t relmux_peer_create(relmux_runtime_t *runtime, const relmux_peer_config_t *config, relmux_peer_t **out)
{
	// The argument checks run before *out is written, so a NULL out is never dereferenced. *out is
	// cleared before the factory check, so the caller also sees NULL on that failure.
	if (!runtime || !config || !out)
		return RELMUX_ERR_INVALID_ARG;
	*out = nullptr;
	if (!runtime->factory_ready)
		return RELMUX_ERR_INVALID_ARG;
	return Guard([&] { return relmux::CreatePeer(runtime, *config, out); }, RELMUX_ERR_CREATE);
}

void relmux_peer_destroy(relmux_peer_t *peer)
{
	if (!peer)
		return;
	// Destroy runs under the guard. If it throws, the exception is dropped and the handle is still
	// deleted on the next line.
	GuardVoid([&] { peer->impl->Destroy(); });
	delete peer;
}

int32_t relmux_peer_set_remote_offer_and_create_answer(relmux_peer_t *peer, const char *offer_sdp,
						       char **out_answer_sdp)
{
	if (!peer || !peer->impl || !offer_sdp || !out_answer_sdp)
		return RELMUX_ERR_INVALID_ARG;
	*out_answer_sdp = nullptr;
	// The answer pointer was cleared above, so a thrown exception leaves it NULL and returns
	// RELMUX_ERR_SDP.
	return Guard([&] { return peer->impl->SetRemoteOfferAndCreateAnswer(offer_sdp, out_answer_sdp); },
		     RELMUX_ERR_SDP);
}

int32_t relmux_peer_add_ice_candidate(relmux_peer_t *peer, const char *sdp_mid, int32_t sdp_mline_index,
				      const char *candidate)
{
	if (!peer || !peer->impl || !candidate)
		return RELMUX_ERR_INVALID_ARG;
	return Guard([&] { return peer->impl->AddIceCandidate(sdp_mid, sdp_mline_index, candidate); },
		     RELMUX_ERR_CANDIDATE);
}

int32_t relmux_peer_set_jitter_preset(relmux_peer_t *peer, int32_t preset)
{
	if (!peer || !peer->impl)
		return RELMUX_ERR_INVALID_ARG;
	return Guard([&] { return peer->impl->SetJitterPreset(preset); }, RELMUX_ERR_INVALID_ARG);
}

int32_t relmux_peer_set_manual_rotation(relmux_peer_t *peer, int32_t degrees)
{
	if (!peer || !peer->impl)
		return RELMUX_ERR_INVALID_ARG;
	peer->impl->SetManualRotation(degrees);
	return RELMUX_OK;
}

int32_t relmux_peer_send_ctrl_message(relmux_peer_t *peer, const uint8_t *data, size_t len)
{
	if (!peer || !peer->impl || !data || len == 0)
		return RELMUX_ERR_INVALID_ARG;
	return Guard([&] { return peer->impl->SendCtrlMessage(data, len); }, RELMUX_ERR_SEND);
}

int32_t relmux_peer_get_telemetry(relmux_peer_t *peer, relmux_telemetry_t *out)
{
	if (!peer || !peer->impl || !out)
		return RELMUX_ERR_INVALID_ARG;
	// GetTelemetry has no status of its own, so the result is RELMUX_OK unless it throws.
	return Guard(
	    [&] {
		    peer->impl->GetTelemetry(out);
		    return RELMUX_OK;
	    },
	    RELMUX_ERR_INVALID_ARG);
}

void relmux_free_string(char *s)
{
	std::free(s);
}

} // extern "C"
