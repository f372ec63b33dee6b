#pragma once

#include "platform/crypto.hpp"

#include <mutex>
#include <string>

namespace platform {

// Lets one thread end the keyring calls that another makes: a locked keyring or a Secret Service
// that does not answer holds a call until D-Bus gives up (25 s). After Cancel every call made
// with it fails at once as a failing keyring does (EAGAIN), until Reset.
class KeyringCancel {
public:
	KeyringCancel() = default;
	~KeyringCancel();
	KeyringCancel(const KeyringCancel &) = delete;
	KeyringCancel &operator=(const KeyringCancel &) = delete;

	void Cancel();
	void Reset();

	// For the keyring calls: a new reference to the current GCancellable (null when cancelled).
	void *Acquire();

private:
	std::mutex mutex;
	void *cancellable = nullptr; // GCancellable, made on first use; guarded by mutex
	bool cancelled = false;      // guarded by mutex
};

// The per-user key that protects the settings vault. It lives in the desktop keyring through
// the Secret Service when one answers; otherwise in `key_file` (mode 0600), which the caller
// places in the vault's own folder. A key file that exists wins over the keyring, so a vault
// written without a keyring stays readable once one appears.

// Finds the key; never makes one. False with an errno value in *err when there is none:
// EAGAIN when the keyring did not answer properly (it may hold the key), else the key file's.
// With `cancel`, a keyring call under way ends when it is cancelled.
bool FindVaultKey(const std::string &key_file, AesKey *key, int *err, KeyringCancel *cancel = nullptr);

// Finds the key or makes and stores a fresh one. Only for a vault that does not exist yet: a
// fresh key would never open one that does.
bool FindOrCreateVaultKey(const std::string &key_file, AesKey *key, int *err);

} // namespace platform
