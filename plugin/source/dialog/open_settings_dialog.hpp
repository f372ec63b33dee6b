#pragma once

#include <string>

namespace relmux {

// Opens the settings dialog modally on OBS's main window; callable from any thread, returns at
// once. Empty strings open it with no source preselected.
void OpenSettingsDialog(const std::string &channel_code, const std::string &label);

} // namespace relmux
