// The source's one runtime peer: its creation with the configuration record, its destruction,
// its local candidates, and the fabricated candidate that sends its media through the multipath
// receiver.

#include "relmux_source.hpp"

#include "host_candidate.hpp"
#include "runtime_binding.hpp"
#include "services/signaling/service_manager.hpp"

namespace relmux {

namespace {

// Runs on a thread of its own: the callback that starts it runs on the runtime's signaling
// thread, for which the addition waits.
void AddPWeaveCandidateTask(std::unique_ptr<PWeaveCandidateArgs> args)
{
	if (args->alive->load())
		args->vtable->peer_add_ice_candidate(args->peer, args->sdp_mid.c_str(), args->sdp_mline_index,
						     args->candidate.c_str());
}

} // namespace

void RelmuxSource::SetSession(const std::string &session, const std::string &device, const std::string &name)
{
	session_id = session;
	device_id = device;
	device_name = name;
	std::lock_guard lock(signal_session_mutex);
	signal_session_id = session;
}

std::string RelmuxSource::CurrentSignalSession()
{
	std::lock_guard lock(signal_session_mutex);
	return signal_session_id;
}

void RelmuxSource::CreatePeer()
{
	const relmux_vtable_t *table = RuntimeTable();
	relmux_runtime_t *runtime = RuntimeHandle();
	if (peer || closing || !table || !runtime)
		return;

	const ServiceSettings settings = RelMuxServiceManager::Instance().GetSettings();
	std::vector<relmux_ice_server_t> servers;
	servers.reserve(settings.stun_urls.size() + 1);
	for (const std::string &url : settings.stun_urls)
		servers.push_back({url.c_str(), nullptr, nullptr});

	relmux_peer_config_t config{};
	bool turn;
	{
		std::lock_guard lock(config_mutex);
		turn = use_global_turn;
		config.network_mode = network_mode;
		config.jitter_preset = jitter_preset;
		config.manual_rotation = manual_rotate;
	}
	if (turn && !settings.custom_turn_url.empty())
		servers.push_back({settings.custom_turn_url.c_str(), settings.custom_turn_username.c_str(),
				   settings.custom_turn_credential.c_str()});

	config.ice_servers = servers.empty() ? nullptr : servers.data();
	config.ice_server_count = servers.size();
	config.udp_port_min = settings.udp_port_min;
	config.udp_port_max = settings.udp_port_max;
	config.on_video_frame = &RelmuxSource::OnVideoFrame;
	config.on_audio = &RelmuxSource::OnAudio;
	config.on_local_candidate = &RelmuxSource::OnLocalCandidate;
	config.on_state = &RelmuxSource::OnPeerState;
	config.on_ctrl_message = nullptr;
	config.reserved = nullptr;
	config.user_data = this;

	relmux_peer_t *created = nullptr;
	if (table->peer_create(runtime, &config, &created) != RELMUX_OK || !created)
		return;
	peer = created;
	callback_peer.store(created);
}

void RelmuxSource::DestroyPeer()
{
	std::thread held;
	std::vector<std::thread> retired;
	{
		std::lock_guard lock(candidate_thread_mutex);
		// No candidate thread may start from here on.
		pweave_candidate_sent.store(true);
		held = std::move(candidate_thread);
		retired.swap(retired_candidate_threads);
	}
	for (std::thread &thread : retired)
		if (thread.joinable())
			thread.join();
	if (held.joinable())
		held.join();

	if (peer) {
		if (const relmux_vtable_t *table = RuntimeTable())
			table->peer_destroy(peer);
		peer = nullptr;
		callback_peer.store(nullptr);
		peer_state.store(6);
		audio_pacer.Reset();
	}
	refused_offers = 0;
	pweave_candidate_sent.store(false);
}

void RelmuxSource::OnLocalCandidate(void *user_data, const char *sdp_mid, int32_t sdp_mline_index,
				    const char *candidate)
{
	if (!user_data || !candidate)
		return;
	auto *self = static_cast<RelmuxSource *>(user_data);

	if (!self->pweave_mode.load()) {
		const std::string session = self->CurrentSignalSession();
		if (session.empty())
			return;
		RelMuxServiceManager::Instance().SendIceCandidate(session, self->GetSourceUuid(), sdp_mid ? sdp_mid : "",
								  sdp_mline_index, candidate);
		return;
	}

	// The phone's media reaches the runtime through the receiver, so no candidate is signalled.
	std::string ip;
	uint16_t port = 0;
	if (!ParseHostCandidate(candidate, &ip, &port) || ip.find(':') != std::string::npos)
		return;
	const uint16_t relay_port = self->receiver.GetRelayPort();
	if (relay_port == 0)
		return;

	std::thread replaced;
	{
		std::lock_guard lock(self->candidate_thread_mutex);
		if (self->pweave_candidate_sent.exchange(true))
			return;
		self->receiver.SetRuntimeAddress(ip, port);
		const relmux_vtable_t *table = RuntimeTable();
		// The runtime calls back only while the peer exists, so this copy is the live peer.
		relmux_peer_t *current = self->callback_peer.load();
		if (!table || !current)
			return;
		auto args = std::make_unique<PWeaveCandidateArgs>();
		args->vtable = table;
		args->peer = current;
		args->sdp_mid = sdp_mid ? sdp_mid : "0";
		args->sdp_mline_index = sdp_mline_index;
		args->candidate = MakePWeaveCandidate(ip, relay_port);
		args->alive = self->alive;
		replaced = std::move(self->candidate_thread);
		self->candidate_thread = std::thread(AddPWeaveCandidateTask, std::move(args));
		// Its call may still wait for this very thread: DestroyPeer joins it later.
		if (replaced.joinable())
			self->retired_candidate_threads.push_back(std::move(replaced));
	}
}

} // namespace relmux
