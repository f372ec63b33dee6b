// The service manager's read of the vault at start, on the worker thread.

#include "services/signaling/service_manager.hpp"

#include "services/settings/identifiers.hpp"
#include "services/settings/vault.hpp"
#include "services/upnp/upnp_port_mapper.hpp"

#include <algorithm>

namespace relmux {

namespace {

constexpr int kMaxVaultRetrySteps = 30;

} // namespace

bool RelMuxServiceManager::ReadVaultOnWorker()
{
	std::chrono::milliseconds wait;
	{
		std::lock_guard<std::mutex> lock(worker_mutex);
		wait = timings.vault_retry;
	}
	const auto longest = wait * kMaxVaultRetrySteps;
	for (;;) {
		std::string path;
		ServiceSettings read;
		{
			std::lock_guard<std::mutex> lock(state_mutex);
			if (!vault_pending)
				return true;
			path = vault_path;
			// A missing vault leaves the record as it is.
			read = settings;
		}
		// No lock of the manager is held here: the keyring may take long to answer.
		const VaultRead result = ReadVault(&read, path, nullptr, &vault_read_cancel);
		if (result == VaultRead::Loaded && read.device_id.empty()) {
			read.device_id = "norvane-pc-" + MakeUuid();
			// Saved before the record is taken in, outside state_mutex: making a vault key may ask
			// the keyring again, and OBS's threads read the settings meanwhile. Every other writer
			// is refused until the record is taken in.
			SaveVault(read, path, nullptr);
		}
		if (result != VaultRead::KeyUnavailable) {
			{
				std::lock_guard<std::mutex> lock(state_mutex);
				ApplyVaultReadLocked(result, std::move(read));
			}
			vault_read_cv.notify_all();
			return true;
		}
		std::unique_lock<std::mutex> lock(worker_mutex);
		if (timings.on_wait)
			timings.on_wait("vault", 1);
		if (worker_cv.wait_for(lock, wait, [this] { return !running; }))
			return false;
		wait = std::min(2 * wait, longest);
	}
}

bool RelMuxServiceManager::WaitForVaultRead(std::chrono::milliseconds limit)
{
	std::unique_lock<std::mutex> lock(state_mutex);
	return vault_read_cv.wait_for(lock, limit, [this] { return initialized && !vault_pending; });
}

void RelMuxServiceManager::ApplyVaultReadLocked(VaultRead result, ServiceSettings read)
{
	vault_pending = false;
	vault_unread = false;
	switch (result) {
	case VaultRead::Loaded:
		settings = std::move(read);
		break;
	case VaultRead::KeyMissing:
		// Kept from saves: the vault holds what this record lacks (tokens, TURN credential,
		// device id), even once its key is back.
		vault_unread = true;
		break;
	case VaultRead::Unreadable:
	case VaultRead::KeyUnavailable:
		// A damaged vault is not saved over here, but a later save of the user's may replace it.
		break;
	}
	// A vault that exists but cannot be read is never replaced by a record of defaults: the new
	// device id then lives in memory only. A read vault has one already (ReadVaultOnWorker).
	if (settings.device_id.empty())
		settings.device_id = "norvane-pc-" + MakeUuid();
	if (settings.enable_upnp && settings.udp_port_min != 0)
		StartUpnpRangeMapping(settings.udp_port_min, settings.udp_port_max);
}

} // namespace relmux
