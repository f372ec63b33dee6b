#pragma once

#include "platform/crypto.hpp"

#include <string>

namespace platform {

// The per-user key that protects the settings vault. It lives in the desktop keyring through
// the Secret Service when one answers; otherwise in `key_file` (mode 0600), which the caller
// places in the vault's own folder. A key file that exists wins over the keyring, so a vault
// written without a keyring stays readable once one appears.

// Finds the key; never makes one. False with an errno value in *err when there is none:
// EAGAIN when the keyring did not answer properly (it may hold the key), else the key file's.
bool FindVaultKey(const std::string &key_file, AesKey *key, int *err);

// Finds the key or makes and stores a fresh one. Only for a vault that does not exist yet: a
// fresh key would never open one that does.
bool FindOrCreateVaultKey(const std::string &key_file, AesKey *key, int *err);

} // namespace platform
