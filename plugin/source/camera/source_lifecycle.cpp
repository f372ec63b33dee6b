// Construction, settings updates and destruction of a camera source.

#include "relmux_source.hpp"

#include "runtime_binding.hpp"
#include "services/signaling/service_manager.hpp"
#include "settings_keys.hpp"

#include <condition_variable>

namespace relmux {

namespace {

std::string StringSetting(obs_data_t *settings, const char *key)
{
	const char *value = settings ? obs_data_get_string(settings, key) : nullptr;
	return value ? value : "";
}

std::string ObsName(obs_source_t *source)
{
	const char *name = source ? obs_source_get_name(source) : nullptr;
	return name ? name : "";
}

} // namespace

RelmuxSource::RelmuxSource(obs_source_t *obs_source, obs_data_t *settings)
	: source(obs_source), alive(std::make_shared<std::atomic<bool>>(true))
{
	if (source)
		obs_source_set_async_unbuffered(source, true);

	EnsureRuntimeLoaded();
	auto &manager = RelMuxServiceManager::Instance();
	manager.Initialize("");

	std::string uuid;
	std::string code;
	manager.RegisterSource(this, StringSetting(settings, keys::kSourceUuid),
			       StringSetting(settings, keys::kChannelCode), &uuid, &code);
	{
		std::lock_guard lock(config_mutex);
		source_uuid = uuid;
		channel_code = code;
		const std::string name = ObsName(source);
		if (!name.empty())
			source_label = name;
	}
	// A new or renumbered source keeps its identity across saving and reloading the collection.
	if (settings) {
		obs_data_set_string(settings, keys::kSourceUuid, uuid.c_str());
		obs_data_set_string(settings, keys::kChannelCode, code.c_str());
	}

	Update(settings);
	RenderOverlay();
}

RelmuxSource::~RelmuxSource()
{
	alive->store(false);
	// Settings and regenerations not yet applied are moot now.
	worker.Stop();
	session_worker.Stop();
	{
		std::lock_guard lock(session_mutex);
		// Handlers that the service manager delivers from here on find nothing to act on.
		closing = true;
		if (!session_id.empty()) {
			const std::string uuid = GetSourceUuid();
			RelMuxServiceManager::Instance().SendUnpair(session_id, uuid, "receiver_source_destroyed");
		}
		DestroyPeer();
		SetSession("", "", "");
	}
	receiver.Stop();
	// Waits for handlers still running on the receive thread; none is called afterwards.
	RelMuxServiceManager::Instance().UnregisterSource(this);
}

void RelmuxSource::Update(obs_data_t *settings)
{
	if (!settings)
		return;

	bool previous_qr;
	bool qr;
	{
		std::lock_guard lock(config_mutex);
		const std::string name = ObsName(source);
		if (!name.empty())
			source_label = name;
		network_mode = 0;
		use_global_turn = obs_data_get_bool(settings, keys::kUseGlobalTurn);
		jitter_preset = static_cast<int32_t>(obs_data_get_int(settings, keys::kJitterBuffer));
		aspect_policy = static_cast<int32_t>(obs_data_get_int(settings, keys::kAspectPolicy));
		manual_rotate = static_cast<int32_t>(obs_data_get_int(settings, keys::kManualRotate));
		on_disconnect = static_cast<int32_t>(obs_data_get_int(settings, keys::kOnDisconnect));
		previous_qr = show_idle_qr;
		show_idle_qr = obs_data_get_bool(settings, keys::kShowIdleQr);
		allow_remote_takeover = obs_data_get_bool(settings, keys::kAllowRemoteTakeover);
		qr = show_idle_qr;
	}
	if (qr != previous_qr)
		idle_qr_changed.store(true);

	// OBS's graphics thread is here. The scene items take only libobs's own locks; the rest may
	// wait for the service manager, a pairing handler or the runtime, or paint a card, so the
	// workers do it. Updates that come meanwhile ride on one run, which reads the values in force
	// when it starts.
	if (source)
		ApplyAspectPolicy();
	if (!settings_pending.exchange(true))
		worker.Post([this] {
			settings_pending.store(false);
			ApplySettings();
		});
	if (!peer_settings_pending.exchange(true))
		session_worker.Post([this] {
			peer_settings_pending.store(false);
			ApplyPeerSettings();
		});
}

void RelmuxSource::ApplySettings()
{
	if (idle_qr_changed.exchange(false) && overlay_state.load() == Idle)
		RenderOverlay();
	RelMuxServiceManager::Instance().ReRegisterSource(this);
}

void RelmuxSource::ApplyPeerSettings()
{
	std::lock_guard lock(session_mutex);
	const relmux_vtable_t *table = RuntimeTable();
	if (!table || !peer)
		return; // the next peer starts with the values in force
	int32_t preset;
	int32_t rotate;
	{
		std::lock_guard config_lock(config_mutex);
		preset = jitter_preset;
		rotate = manual_rotate;
	}
	table->peer_set_jitter_preset(peer, preset);
	table->peer_set_manual_rotation(peer, rotate);
}

void RelmuxSource::DrainWorkersForTesting()
{
	for (SourceWorker *drained : {&worker, &session_worker}) {
		std::mutex mutex;
		std::condition_variable done_cv;
		bool done = false;
		if (!drained->Post([&] {
			    std::lock_guard lock(mutex);
			    done = true;
			    done_cv.notify_all();
		    }))
			continue;
		std::unique_lock lock(mutex);
		done_cv.wait(lock, [&] { return done; });
	}
}

void RelmuxSource::ResetPairingOverlay()
{
	has_video.store(false);
	overlay_state.store(Idle);
	RenderOverlay();
}

} // namespace relmux
