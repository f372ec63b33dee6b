#pragma once

#include "services/settings/service_settings.hpp"

#include <string>

namespace relmux {

// Full path of the per-user vault: <roaming config folder>/Norvane/VivorovOdu/secrets.dpapi.
std::string DefaultVaultPath();

// Replaces *settings with what the vault at `path` (empty: DefaultVaultPath) holds. A missing
// vault is success and leaves *settings as it was. On failure *settings is untouched and, when
// the failure has a text and `error` is given, the text goes there.
bool LoadVault(ServiceSettings *settings, const std::string &path = std::string(), std::string *error = nullptr);

// True when the key of the vault at `path` (empty: DefaultVaultPath) can be found now; makes none.
bool VaultKeyFound(const std::string &path = std::string());

// Encrypts and writes the record, replacing the vault atomically; creates missing folders.
// On failure the existing vault is untouched. A new key is made only while no vault holds data:
// when the key of an existing vault cannot be found the save fails.
bool SaveVault(const ServiceSettings &settings, const std::string &path = std::string(), std::string *error = nullptr);

} // namespace relmux
