#pragma once

#include "services/settings/identifiers.hpp"
#include "services/settings/service_settings.hpp"
#include "services/settings/vault.hpp"
#include "services/signaling/signaling_bond_types.hpp"
#include "services/signaling/source_registry.hpp"
#include "services/signaling/source_signaling_target.hpp"
#include "services/signaling/websocket_client.hpp"

#include "platform/secret_store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relmux {

class SignInCancel;

// The error of a save or sign-in made before the vault has been read.
inline constexpr char kVaultNotReadYet[] =
    "The settings are still being read from the desktop keyring; try again once it answers";

// Lengths of the worker's waits. Only tests change them (SetWorkerTimingsForTesting).
struct WorkerTimings {
	std::chrono::milliseconds credential_wait{2000};
	std::chrono::milliseconds keepalive_interval{25000};
	// Length of one back-off step: the waits are 1, 2, 4, 8, 15, 15, ... of these.
	std::chrono::milliseconds backoff_unit{1000};
	// First wait before the vault is read again after the keyring did not answer; doubles up to
	// 30 of these.
	std::chrono::milliseconds vault_retry{1000};
	// Called on the worker before each wait ("credentials", "backoff" or "keepalive") with the
	// number of units (back-off) or 1, so tests can see the schedule the worker follows.
	std::function<void(const char *kind, int units)> on_wait;
};

// The plug-in's one service object: settings and vault, account, the signaling connection and
// its worker, and the registry of camera sources.
//
// Locks: state_mutex and worker_mutex are never held together, and neither while a camera source
// is called. client_mutex only guards the client pointer and is taken last. connection_mutex
// serialises the client's Connect and Close (Close waits for the receive thread); it is taken
// before worker_mutex (a failing Connect reports on this thread) and never while worker_mutex is
// held, so the receive thread may take worker_mutex to wake the worker without a lost wake-up.
// state_mutex is never held across a network exchange (a token refresh sends its request
// without it) nor across a vault save, which reads the vault key (from its file, else from the
// keyring over D-Bus) and syncs the file to disk: a save writes a copy of the record taken under
// state_mutex, and vault_save_mutex, taken alone, puts the saves in order.
class RelMuxServiceManager {
public:
	static RelMuxServiceManager &Instance();

	RelMuxServiceManager(const RelMuxServiceManager &) = delete;
	RelMuxServiceManager &operator=(const RelMuxServiceManager &) = delete;

	// Mints this process's receiver instance id and starts the worker, which first reads the vault
	// (empty path: the default vault) and, on a fresh installation, mints and saves the device id.
	// Never waits for the keyring: until the vault has been read nothing is saved and sign-in is
	// refused. Does nothing until Shutdown once it has run.
	void Initialize(const std::string &vault_path);
	// True once the vault Initialize started to read has been read (or found unreadable), waiting
	// up to `limit` for it; false while it is not, or when Initialize has not run.
	bool WaitForVaultRead(std::chrono::milliseconds limit);
	// Stops the worker, closes the signaling connection and forgets the sources.
	void Shutdown();
	// Starts the worker unless it is running.
	void StartWorker();

	// Saves the dialog's settings; a changed control-plane URL reconnects.
	bool UpdateSettings(const std::string &control_plane_url, const std::string &desktop_google_client_id,
			    const std::string &custom_turn_url, const std::string &custom_turn_username,
			    const std::string &custom_turn_credential, uint16_t udp_port_min, uint16_t udp_port_max,
			    bool enable_upnp, std::string *error);
	ServiceSettings GetSettings();
	std::string GetReceiverInstanceId();
	bool IsConnected() const { return connected.load(); }

	// Account operations.
	bool SignIn(std::string *error);
	void SignOut();
	// Takes state_mutex only to copy the refresh token and URL and to store the answer; an answer
	// that arrives after a sign-out, a new sign-in, another refresh or a URL change is dropped.
	bool RefreshToken(std::string *error);

	// Hands one text message to the signaling socket without waiting for it to be written; false
	// when there is no client or it is not connected. Any thread; takes no lock of the manager.
	bool SendSignal(const std::string &text);

	// Handles one inbound signaling message (receive thread).
	void OnSignalMessage(const std::string &text);

	// Camera sources. A source unregisters holding none of the locks its getters and handlers
	// take: UnregisterSource waits for calls into the source still running on other threads, and
	// after it returns the source is never called again.
	void RegisterSource(ISourceSignalingTarget *target, const std::string &wanted_uuid,
			    const std::string &wanted_code, std::string *out_uuid, std::string *out_code);
	void UnregisterSource(ISourceSignalingTarget *target);
	void ReRegisterSource(ISourceSignalingTarget *target);
	void NotifyChannelRegenerated(ISourceSignalingTarget *target, const std::string &previous_code,
				      const std::string &new_code);
	std::vector<SourceSummary> ListSources();

	// Outbound signaling messages; nothing is queued, retried or reported.
	void SendRegisterSource(ISourceSignalingTarget *target);
	void SendPairAccept(const std::string &source_uuid, const std::string &session_id, const std::string &device_id,
			    bool include_custom_turn, const BondConfig *bond_config);
	void SendPairReject(const std::string &source_uuid, const std::string &session_id, const std::string &device_id,
			    int status_code, const std::string &error_code, const std::string &message,
			    const std::string &active_device_name);
	void SendSdpAnswer(const std::string &session_id, const std::string &source_uuid, const std::string &sdp);
	void SendIceCandidate(const std::string &session_id, const std::string &source_uuid, const std::string &sdp_mid,
			      int sdp_mline_index, const std::string &candidate);
	void SendUnpair(const std::string &session_id, const std::string &source_uuid, const std::string &reason);

	// Tests only: shorter waits for the worker. Takes effect from the worker's next pass.
	void SetWorkerTimingsForTesting(WorkerTimings timings);

private:
	RelMuxServiceManager() = default;
	~RelMuxServiceManager();

	void WorkerLoop();
	// Reads the vault into the settings, again and again while the keyring does not answer;
	// false when the worker is to stop first (worker thread).
	bool ReadVaultOnWorker();
	// Takes in what the read found and does what waited for it (state_mutex held).
	void ApplyVaultReadLocked(VaultRead result, ServiceSettings read);
	// Announces every registered source on a connection that has just opened (worker thread,
	// inside Connect, before any inbound message is handled).
	void AnnounceSources();
	std::shared_ptr<WebSocketClient> Client();
	// A copy of the record for the vault, numbered in the order the changes were made.
	struct VaultSave {
		ServiceSettings settings;
		std::string path;
		uint64_t number = 0;
	};
	// Takes the copy a save writes (state_mutex held); refused until the vault has been read, and
	// when the start could not read it for want of its key.
	bool PrepareVaultSaveLocked(VaultSave *save, std::string *error);
	// Writes it holding no lock of the manager but vault_save_mutex. A copy older than one already
	// written is not written again.
	bool WriteVaultSave(const VaultSave &save, std::string *error);

	std::mutex state_mutex;
	std::string vault_path;           // state_mutex
	ServiceSettings settings;         // state_mutex
	std::string receiver_instance_id; // state_mutex; minted at first use (the worker's start)
	bool initialized = false;         // state_mutex
	bool vault_unread = false;        // state_mutex; the start found the vault but not its key
	bool vault_pending = false;       // state_mutex; Initialize ran, the vault is not read yet
	std::condition_variable vault_read_cv; // with state_mutex: vault_pending turned false
	uint64_t vault_saves_made = 0;    // state_mutex; numbers the copies saves write
	std::mutex vault_save_mutex;
	uint64_t vault_saves_written = 0; // vault_save_mutex; number of the newest copy written
	// Ends the vault read's keyring call at Shutdown.
	platform::KeyringCancel vault_read_cancel;

	// Registered sources; its own lock is never held together with the manager's.
	SourceRegistry registry{MakeUuid, MakeChannelCode};

	std::mutex worker_mutex;
	std::condition_variable worker_cv; // with worker_mutex
	bool running = false;              // worker_mutex
	bool reconnect_requested = false;  // worker_mutex
	bool link_closed = false;          // worker_mutex; set by on_close of the current attempt
	int close_code = 0;                // worker_mutex
	WorkerTimings timings;             // worker_mutex
	std::atomic<bool> connected{false};
	std::thread worker_thread; // started under worker_mutex, joined by Shutdown

	// Serialises WebSocketClient::Connect and Close, which must not overlap.
	std::mutex connection_mutex;
	std::mutex client_mutex;                    // guards the pointer only
	std::shared_ptr<WebSocketClient> ws_client; // replaced only while no worker runs

	// Sign-ins under way (on the dialog's detached threads). Shutdown cancels them and waits
	// until each has left the manager, so none outlives the module; a late one changes nothing.
	std::mutex signin_mutex;
	std::condition_variable signin_cv;   // with signin_mutex
	std::vector<SignInCancel *> signins; // signin_mutex
	bool signins_closed = false;         // signin_mutex; from Shutdown until the next Initialize
	// Set by Shutdown: the worker's token refresh gives up at once. Cleared when a worker starts.
	std::atomic<bool> stopping{false};
};

} // namespace relmux
