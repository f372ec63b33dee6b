// The source's side of the signaling protocol: what it tells the service manager about itself and
// how it answers the phone's messages. The handlers run one at a time on the WebSocket receive
// thread and hold session_mutex for their whole body.

#include "relmux_source.hpp"

#include "runtime_binding.hpp"
#include "services/settings/identifiers.hpp"
#include "services/signaling/service_manager.hpp"
#include "settings_keys.hpp"

namespace relmux {

std::string RelmuxSource::GetSourceUuid()
{
	std::lock_guard lock(config_mutex);
	return source_uuid;
}

std::string RelmuxSource::GetChannelCode()
{
	std::lock_guard lock(config_mutex);
	return channel_code;
}

std::string RelmuxSource::GetSourceLabel()
{
	std::lock_guard lock(config_mutex);
	return source_label;
}

std::string RelmuxSource::GetNetworkMode()
{
	std::lock_guard lock(config_mutex);
	switch (network_mode) {
	case 1:
		return "lan_only";
	case 2:
		return "internet_only";
	default:
		return "auto";
	}
}

bool RelmuxSource::AllowsRemoteTakeover()
{
	std::lock_guard lock(config_mutex);
	return allow_remote_takeover;
}

bool RelmuxSource::UsesGlobalTurn()
{
	std::lock_guard lock(config_mutex);
	return use_global_turn;
}

uint16_t RelmuxSource::GetUdpPortHint()
{
	return RelMuxServiceManager::Instance().GetSettings().udp_port_min;
}

void RelmuxSource::OnPairRequest(const std::string &request_session, const std::string &request_device,
				 const std::string &request_name, bool force_takeover)
{
	bool turn;
	bool takeover_allowed;
	{
		std::lock_guard lock(config_mutex);
		turn = use_global_turn;
		takeover_allowed = allow_remote_takeover;
	}

	std::lock_guard lock(session_mutex);
	if (closing)
		return;
	// A request routed by the new code finds the count raised (RegenerateChannelCode); a pairing
	// made before the click came through the old code and holds the source no longer.
	const uint64_t regeneration = regenerations.load();
	EndPairingBeforeLocked(regeneration);
	auto &manager = RelMuxServiceManager::Instance();
	const bool busy = !device_id.empty() && device_id != request_device;
	if (busy) {
		if (!(takeover_allowed && force_takeover)) {
			manager.SendPairReject(GetSourceUuid(), request_session, request_device, 409, "CHANNEL_BUSY",
					       "Source is already in use", device_name);
			return;
		}
		// The phone that loses the source hears nothing from us.
		DestroyPeer();
	}

	SetSession(request_session, request_device, request_name);
	paired_regeneration = regeneration;
	pweave_mode.store(false);
	pweave_candidate_sent.store(false);
	const ServiceSettings settings = manager.GetSettings();
	receiver.Start(settings.udp_port_min, settings.udp_port_max, settings.enable_upnp);
	const BondConfig bond = receiver.GetBondConfig();
	CreatePeer();
	manager.SendPairAccept(GetSourceUuid(), request_session, request_device, turn, &bond);
}

void RelmuxSource::OnSdpOffer(const std::string &offer_session, const std::string &sdp, bool ice_restart,
			      bool use_pweave)
{
	std::lock_guard lock(session_mutex);
	if (closing)
		return;
	// An offer of a pairing that a regenerated code ended gets no peer.
	EndPairingBeforeLocked(regenerations.load());
	// An unpaired source takes no offer, not even one naming the empty session: media only flows
	// after a pairing the source accepted.
	if (session_id.empty() || offer_session != session_id)
		return;

	pweave_mode.store(use_pweave);
	if (use_pweave) {
		const bool running = receiver.IsRunning();
		if (ice_restart || !running)
			pweave_candidate_sent.store(false);
		if (!running) {
			const ServiceSettings settings = RelMuxServiceManager::Instance().GetSettings();
			receiver.Start(settings.udp_port_min, settings.udp_port_max, settings.enable_upnp);
		}
	} else {
		receiver.Stop();
		pweave_candidate_sent.store(false);
	}

	CreatePeer();

	const relmux_vtable_t *table = RuntimeTable();
	if (!table || !peer)
		return;
	char *answer = nullptr;
	const int32_t result = table->peer_set_remote_offer_and_create_answer(peer, sdp.c_str(), &answer);
	if (result == RELMUX_OK && answer) {
		RelMuxServiceManager::Instance().SendSdpAnswer(session_id, GetSourceUuid(), answer);
		refused_offers = 0;
	}
	if (answer)
		table->free_string(answer);
	if (result != RELMUX_OK) {
		// A session whose media flows keeps its peer through one refused offer. A peer that never
		// connected, or refuses again, may be past answering anything: the phone's next offer or
		// pairing request gets a fresh one.
		const int32_t state = peer_state.load();
		if ((state != 2 && state != 3) || ++refused_offers >= 2) {
			DestroyPeer();
			// The destroyed peer reports nothing more, so its end is shown here.
			ShowStreamEnded();
		}
	}
}

void RelmuxSource::OnRemoteIceCandidate(const std::string &candidate_session, const std::string &sdp_mid,
					int sdp_mline_index, const std::string &candidate)
{
	std::lock_guard lock(session_mutex);
	const relmux_vtable_t *table = RuntimeTable();
	if (closing || session_id.empty() || candidate_session != session_id || !peer || !table)
		return;
	table->peer_add_ice_candidate(peer, sdp_mid.c_str(), sdp_mline_index, candidate.c_str());
}

void RelmuxSource::OnBondCandidates(const std::string &bond_session, const std::vector<BondEndpoint> &endpoints)
{
	std::lock_guard lock(session_mutex);
	if (closing || session_id.empty() || bond_session != session_id || endpoints.empty())
		return;
	receiver.SendPunches(endpoints);
}

void RelmuxSource::OnUnpair(const std::string &unpair_session, const std::string &)
{
	std::lock_guard lock(session_mutex);
	if (closing || session_id.empty() || unpair_session != session_id)
		return;
	UnpairLocked();
}

void RelmuxSource::UnpairLocked()
{
	pweave_mode.store(false);
	pweave_candidate_sent.store(false);
	DestroyPeer();
	receiver.Stop();
	SetSession("", "", "");
	ShowStreamEnded();
}

bool RelmuxSource::EndPairingBeforeLocked(uint64_t regeneration)
{
	if (session_id.empty() || paired_regeneration >= regeneration)
		return false;
	// The receiver and the P-WEAVE flags stay, and the phone hears nothing from us: the control
	// plane tells it.
	DestroyPeer();
	SetSession("", "", "");
	ShowStreamEnded();
	return true;
}

void RelmuxSource::OnChannelRegenerated(const std::string &regenerated_session)
{
	OnUnpair(regenerated_session, "channel_regenerated");
}

void RelmuxSource::OnPeerSignalingOffline(const std::string &offline_session)
{
	const int32_t state = peer_state.load();
	if (state == 2 || state == 3)
		return;
	OnUnpair(offline_session, "peer_signaling_offline");
}

void RelmuxSource::RegenerateChannelCode()
{
	const std::string fresh = MakeChannelCode();
	std::string previous;
	{
		std::lock_guard lock(config_mutex);
		previous = channel_code;
		channel_code = fresh;
	}
	if (source) {
		if (obs_data_t *settings = obs_source_get_settings(source)) {
			obs_data_set_string(settings, keys::kChannelCode, fresh.c_str());
			obs_data_release(settings);
		}
	}
	// Counted before the control plane hears of the new code, so that every request it routes by
	// that code finds the count raised.
	const uint64_t regeneration = regenerations.fetch_add(1) + 1;
	// Here on OBS's UI thread, so that the old code stops leading to this source now and the
	// message is out even if the source goes before its worker runs: the registry's lock guards
	// only its maps (a dispatch lets go of it before the handler), and the message is queued for
	// the socket, never written here.
	RelMuxServiceManager::Instance().NotifyChannelRegenerated(this, previous, fresh);
	// Ending the pairing waits for the session lock, which a handler may hold.
	session_worker.Post([this, regeneration] {
		bool ended;
		{
			std::lock_guard lock(session_mutex);
			// A pairing made since the click came through the new code and stays.
			ended = EndPairingBeforeLocked(regeneration);
		}
		// The card on show carries the new code.
		if (!ended && overlay_state.load() != Live)
			RenderOverlay();
		if (source)
			obs_source_update_properties(source);
	});
}

} // namespace relmux
