#pragma once

#include "services/settings/service_settings.hpp"

#include <string>

namespace platform {
class KeyringCancel;
}

namespace relmux {

// Full path of the per-user vault: <roaming config folder>/Norvane/VivorovOdu/secrets.dpapi.
std::string DefaultVaultPath();

// Replaces *settings with what the vault at `path` (empty: DefaultVaultPath) holds. A missing
// vault is success and leaves *settings as it was. On failure *settings is untouched and, when
// the failure has a text and `error` is given, the text goes there.
bool LoadVault(ServiceSettings *settings, const std::string &path = std::string(), std::string *error = nullptr);

// What ReadVault found.
enum class VaultRead {
	Loaded,         // read, or there is no vault yet (the record is left as it was)
	KeyUnavailable, // the keyring did not answer (locked, slow, starting): worth another try
	KeyMissing,     // no key anywhere for a vault that holds data: it can never be opened here
	Unreadable,     // the key is there but the file is damaged, not ours or not a vault
};

// LoadVault that says why it failed; a keyring call under way ends when `cancel` is cancelled.
VaultRead ReadVault(ServiceSettings *settings, const std::string &path, std::string *error,
		    platform::KeyringCancel *cancel);

// True when the key of the vault at `path` (empty: DefaultVaultPath) can be found now; makes none.
bool VaultKeyFound(const std::string &path = std::string());

// Encrypts and writes the record, replacing the vault atomically; creates missing folders.
// On failure the existing vault is untouched. A new key is made only while no vault holds data:
// when the key of an existing vault cannot be found the save fails.
bool SaveVault(const ServiceSettings &settings, const std::string &path = std::string(), std::string *error = nullptr);

} // namespace relmux
