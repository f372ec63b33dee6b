#pragma once

#include "services/settings/service_settings.hpp"

#include <string>

namespace relmux {

// The vault's plaintext: compact JSON, keys in byte order at every level, raw UTF-8. Throws
// the JSON library's exception for a string that is not valid UTF-8.
std::string SerializeSettings(const ServiceSettings &settings);

// Builds a record from vault plaintext with the acceptance and migration rules: built-in
// defaults for what is missing, the built-in control-plane URL and client id where the stored
// ones are not acceptable. On failure *out is untouched and the JSON library's message goes
// to *error (when given).
bool ParseSettings(const std::string &text, ServiceSettings *out, std::string *error);

} // namespace relmux
