#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relmux {

// One card picture: BGRA rows of width * 4 bytes.
struct IdleCardImage {
	int32_t width = 0;
	int32_t height = 0;
	std::vector<uint8_t> pixels;
};

// The picture the source shows before any video. The card renderer plugs in here; until then
// every card is the plain dark grey fill that the renderer also falls back to.
IdleCardImage RenderIdleCardOrFill(const std::string &channel_code, const std::string &label, bool show_qr);

// The settings dialog for the source with this code and label ("" and "": no source chosen).
// The dialog plugs in here; until then the button does nothing.
void OpenSettingsDialogFor(const std::string &channel_code, const std::string &label);

} // namespace relmux
