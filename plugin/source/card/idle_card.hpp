#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relmux {

// A picture in OBS's BGRA layout: rows top to bottom, each width * 4 bytes, alpha last.
struct IdleFrame {
	int32_t width = 0;
	int32_t height = 0;
	std::vector<uint8_t> pixels;
};

// The text a phone scans to pair with the source whose channel code this is.
std::string PairingUri(const std::string &channel_code);

// The 1280 x 720 pairing card of an idle source. Needs a QGuiApplication for its fonts; without
// one (or when the surface cannot be painted) the card is plain dark grey.
IdleFrame RenderIdleFrame(const std::string &channel_code, const std::string &label, bool show_qr);

// A square, opaque QR image of the pairing text; the side is at least 120 pixels.
IdleFrame RenderQrImage(const std::string &channel_code, int32_t size);

// Paints the QR code of text, with its 4-module quiet zone, centred in the square of side size
// at (x, y); everything outside the image is clipped.
void DrawQr(uint8_t *pixels, int32_t width, int32_t height, int32_t x, int32_t y, int32_t size,
	    const std::string &text);

} // namespace relmux
