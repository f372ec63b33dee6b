#pragma once

#include <string>

namespace relmux {

// Puts text on the desktop clipboard. Call on the GUI thread; does nothing without a Qt GUI
// application (a headless libobs host).
void CopyTextToClipboard(const std::string &text);

} // namespace relmux
