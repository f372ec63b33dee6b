#include "services/signaling/service_manager.hpp"

#include "platform/thread_name.hpp"
#include "services/account/google_sign_in.hpp"
#include "services/settings/identifiers.hpp"
#include "services/upnp/upnp_port_mapper.hpp"
#include "services/settings/vault.hpp"

#include <algorithm>
#include <cerrno>

namespace relmux {

namespace {

constexpr char kSignalPath[] = "/ws/signal?role=receiver&receiver_instance_id=";
constexpr char kPing[] = "{\"type\":\"ping\"}";
constexpr int kMaxBackoffSteps = 15;
// How long Shutdown waits for cancelled sign-ins to leave the manager; a cancelled one returns
// within about a second (its code exchange notices the cancel once a second).
constexpr auto kSignInStopWait = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

// now + wait, clamped instead of overflowing.
Clock::time_point DeadlineAfter(std::chrono::milliseconds wait)
{
	auto now = Clock::now();
	auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
	if (wait >= room)
		return Clock::time_point::max();
	return now + wait;
}

} // namespace

RelMuxServiceManager &RelMuxServiceManager::Instance()
{
	static RelMuxServiceManager instance;
	return instance;
}

RelMuxServiceManager::~RelMuxServiceManager()
{
	Shutdown();
}

void RelMuxServiceManager::Initialize(const std::string &path)
{
	{
		std::lock_guard<std::mutex> lock(state_mutex);
		if (initialized)
			return;
		vault_path = path;
		// Minted by the worker: the process's first OpenSSL random bytes cost milliseconds.
		receiver_instance_id.clear();
		// The vault is read by the worker: reading it may wait for the keyring (an unlock prompt,
		// a Secret Service that does not answer), and OBS's threads call this.
		vault_pending = true;
		initialized = true;
	}
	{
		std::lock_guard<std::mutex> lock(signin_mutex);
		signins_closed = false;
	}
	vault_read_cancel.Reset();
	StartWorker();
}

bool RelMuxServiceManager::PrepareVaultSaveLocked(VaultSave *save, std::string *error)
{
	// Until the vault has been read this record holds defaults, not what the vault holds.
	if (vault_pending) {
		if (error)
			*error = kVaultNotReadYet;
		return false;
	}
	// The vault whose key was missing at start holds what this record lacks (tokens, TURN
	// credential, device id): it is never overwritten by it, even once its key is back.
	if (vault_unread) {
		if (error)
			*error = "Vault encryption failed (err=" + std::to_string(EAGAIN) + ")";
		return false;
	}
	save->settings = settings;
	save->path = vault_path;
	save->number = ++vault_saves_made;
	return true;
}

bool RelMuxServiceManager::WriteVaultSave(const VaultSave &save, std::string *error)
{
	std::lock_guard<std::mutex> lock(vault_save_mutex);
	// A later change's save came first: its copy holds this one's change too.
	if (save.number <= vault_saves_written)
		return true;
	if (!SaveVault(save.settings, save.path, error))
		return false;
	vault_saves_written = save.number;
	return true;
}

void RelMuxServiceManager::StartWorker()
{
	std::shared_ptr<WebSocketClient> previous;
	{
		std::lock_guard<std::mutex> lock(worker_mutex);
		if (running)
			return;
		auto fresh = std::make_shared<WebSocketClient>();
		{
			std::lock_guard<std::mutex> client_lock(client_mutex);
			previous = std::move(ws_client);
			ws_client = std::move(fresh);
		}
		running = true;
		stopping = false;
		try {
			worker_thread = std::thread([this] { WorkerLoop(); });
		} catch (...) {
			running = false;
			throw;
		}
	}
	// An earlier client is already closed; letting it go outside the lock keeps its destructor
	// (which would wait for a receive thread) away from worker_mutex.
	previous.reset();
}

void RelMuxServiceManager::Shutdown()
{
	{
		// A sign-in waiting for the browser (the user quits OBS with the sign-in page open)
		// returns at once; the module does not go before it has left the manager.
		std::unique_lock<std::mutex> lock(signin_mutex);
		signins_closed = true;
		for (SignInCancel *c : signins)
			c->Cancel();
		signin_cv.wait_for(lock, kSignInStopWait, [&] { return signins.empty(); });
	}
	stopping = true;
	std::thread worker;
	{
		std::lock_guard<std::mutex> lock(worker_mutex);
		if (running) {
			running = false;
			connected = false;
			worker = std::move(worker_thread);
		}
	}
	if (worker.joinable()) {
		worker_cv.notify_all();
		vault_read_cancel.Cancel();
		auto client = Client();
		if (client) {
			// A connect still under way (an unreachable control plane can hold one for long)
			// ends now rather than when its steps time out.
			client->CancelConnect();
			std::lock_guard<std::mutex> connection_lock(connection_mutex);
			client->Close();
		}
		worker.join();
		std::lock_guard<std::mutex> client_lock(client_mutex);
		ws_client.reset();
	}
	registry.Clear();
	std::lock_guard<std::mutex> lock(state_mutex);
	initialized = false;
}

bool RelMuxServiceManager::UpdateSettings(const std::string &control_plane_url,
					  const std::string &desktop_google_client_id,
					  const std::string &custom_turn_url, const std::string &custom_turn_username,
					  const std::string &custom_turn_credential, uint16_t udp_port_min,
					  uint16_t udp_port_max, bool enable_upnp, std::string *error)
{
	bool url_changed = false;
	VaultSave save;
	{
		std::lock_guard<std::mutex> lock(state_mutex);
		std::string url = control_plane_url;
		while (!url.empty() && url.back() == '/')
			url.pop_back();
		url_changed = url != settings.control_plane_url;
		settings.control_plane_url = url;
		settings.desktop_google_client_id = desktop_google_client_id;
		settings.custom_turn_url = custom_turn_url;
		settings.custom_turn_username = custom_turn_username;
		settings.custom_turn_credential = custom_turn_credential;
		settings.udp_port_min = udp_port_min;
		settings.udp_port_max = std::max(udp_port_min, udp_port_max);
		settings.enable_upnp = enable_upnp;
		if (!PrepareVaultSaveLocked(&save, error))
			return false;
	}
	if (!WriteVaultSave(save, error))
		return false;
	// On every successful save with UPnP on, whether or not the range changed.
	if (enable_upnp && udp_port_min != 0)
		StartUpnpRangeMapping(udp_port_min, std::max(udp_port_min, udp_port_max));
	if (url_changed) {
		{
			std::lock_guard<std::mutex> lock(worker_mutex);
			reconnect_requested = true;
		}
		worker_cv.notify_all();
	}
	return true;
}

ServiceSettings RelMuxServiceManager::GetSettings()
{
	std::lock_guard<std::mutex> lock(state_mutex);
	return settings;
}

std::string RelMuxServiceManager::GetReceiverInstanceId()
{
	{
		std::lock_guard<std::mutex> lock(state_mutex);
		if (!receiver_instance_id.empty())
			return receiver_instance_id;
	}
	// Minted outside the lock; whoever comes first sets it.
	std::string fresh = "norvane-inst-" + MakeUuid();
	std::lock_guard<std::mutex> lock(state_mutex);
	if (receiver_instance_id.empty())
		receiver_instance_id = std::move(fresh);
	return receiver_instance_id;
}

std::shared_ptr<WebSocketClient> RelMuxServiceManager::Client()
{
	std::lock_guard<std::mutex> lock(client_mutex);
	return ws_client;
}

bool RelMuxServiceManager::SendSignal(const std::string &text)
{
	// Sources send from OBS's UI thread, also while being destroyed: never wait on the socket.
	auto client = Client();
	return client && client->SendWithoutWaiting(text);
}

void RelMuxServiceManager::SetWorkerTimingsForTesting(WorkerTimings t)
{
	std::lock_guard<std::mutex> lock(worker_mutex);
	timings = std::move(t);
}

void RelMuxServiceManager::WorkerLoop()
{
	platform::SetCurrentThreadName("norvane_svc");
	GetReceiverInstanceId();
	if (!ReadVaultOnWorker())
		return;
	int backoff_seconds = 1;

	// Both waits hold `lock` (worker_mutex) and end early on shut-down or a reconnect request.
	auto backoff_wait = [&](std::unique_lock<std::mutex> &lock) {
		if (timings.on_wait)
			timings.on_wait("backoff", backoff_seconds);
		auto deadline = DeadlineAfter(timings.backoff_unit * backoff_seconds);
		worker_cv.wait_until(lock, deadline, [&] { return !running || reconnect_requested; });
		backoff_seconds = std::min(2 * backoff_seconds, kMaxBackoffSteps);
	};

	for (;;) {
		std::shared_ptr<WebSocketClient> client;
		{
			std::lock_guard<std::mutex> lock(worker_mutex);
			if (!running)
				return;
			reconnect_requested = false;
		}
		client = Client();

		ServiceSettings copy;
		const std::string instance_id = GetReceiverInstanceId();
		{
			std::lock_guard<std::mutex> lock(state_mutex);
			copy = settings;
		}

		if (copy.refresh_token.empty() || copy.control_plane_url.empty()) {
			std::unique_lock<std::mutex> lock(worker_mutex);
			if (timings.on_wait)
				timings.on_wait("credentials", 1);
			worker_cv.wait_until(lock, DeadlineAfter(timings.credential_wait),
					     [&] { return !running || reconnect_requested; });
			continue;
		}

		if (copy.access_token.empty()) {
			RefreshToken(nullptr);
			{
				std::lock_guard<std::mutex> lock(state_mutex);
				copy = settings;
			}
			if (copy.access_token.empty()) {
				std::unique_lock<std::mutex> lock(worker_mutex);
				if (!running)
					return;
				backoff_wait(lock);
				continue;
			}
		}

		{
			std::lock_guard<std::mutex> lock(worker_mutex);
			link_closed = false;
			close_code = 0;
		}
		auto on_open = [this, &backoff_seconds] {
			connected = true;
			backoff_seconds = 1;
			AnnounceSources();
		};
		auto on_message = [this](const std::string &text) { OnSignalMessage(text); };
		// Runs on the receive thread, or on this thread inside a failing Connect. Nobody holds
		// worker_mutex while waiting for the receive thread, so taking it here cannot deadlock
		// and the worker cannot miss the wake-up.
		auto on_close = [this](int code, const std::string &) {
			connected = false;
			{
				std::lock_guard<std::mutex> lock(worker_mutex);
				close_code = code;
				link_closed = true;
			}
			worker_cv.notify_all();
		};

		bool opened = false;
		{
			// Connect and Close of one client never overlap: a shut-down or sign-out that
			// arrives meanwhile closes once Connect has returned.
			std::lock_guard<std::mutex> connection_lock(connection_mutex);
			opened = client->Connect(copy.control_plane_url, kSignalPath + instance_id, copy.access_token,
						 on_open, on_message, on_close);
		}
		if (opened) {
			std::unique_lock<std::mutex> lock(worker_mutex);
			for (;;) {
				if (timings.on_wait)
					timings.on_wait("keepalive", 1);
				auto deadline = DeadlineAfter(timings.keepalive_interval);
				worker_cv.wait_until(lock, deadline,
						     [&] { return !running || reconnect_requested || link_closed; });
				if (!running || reconnect_requested || link_closed)
					break;
				lock.unlock();
				const bool sent = client->Send(kPing);
				lock.lock();
				if (!sent)
					break;
			}
			lock.unlock();
			connected = false;
			std::lock_guard<std::mutex> connection_lock(connection_mutex);
			client->Close();
		} else {
			connected = false;
		}

		int code = 0;
		{
			std::lock_guard<std::mutex> lock(worker_mutex);
			code = close_code;
		}
		// The peer's close can reach the receive thread just as a ping fails and the worker
		// closes the client, which silences on_close: the status is taken from the client then.
		if (opened && code == 0)
			code = client->PeerCloseCode();
		if (code == 401)
			RefreshToken(nullptr);

		std::unique_lock<std::mutex> lock(worker_mutex);
		if (!running)
			return;
		if (reconnect_requested)
			continue;
		backoff_wait(lock);
	}
}

} // namespace relmux
