/*
 * Turns a pairing text into QR pixels painted straight into a BGRA buffer. DrawQr encodes the text
 * with qrcodegen, picks a whole-pixel module size from the requested square, centres a light box
 * that includes the quiet zone, and paints each dark module through FillClipped, which clips every
 * square to the image. RenderQrImage makes a white square of at least 120 pixels and draws the
 * code of PairingUri across all of it; the idle card calls DrawQr on its own frame instead.
 */
#include "card/idle_card.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace relmux {

namespace {

// Four light modules on each side, so the box is n + 8 modules wide for an n-module symbol.
constexpr int kQuietModules = 4;
constexpr int kSmallestModule = 2;
// Dark modules: blue, green, red, alpha.
constexpr uint8_t kDark[4] = {18, 20, 26, 255};
constexpr uint8_t kLight[4] = {255, 255, 255, 255};

// Fills the square of side `side` at (left, top) with one colour, clipped to the image.
void FillClipped(uint8_t *pixels, int32_t width, int32_t height, int64_t left, int64_t top, int64_t side,
		 const uint8_t colour[4])
{
	// Bounds are 64-bit, so a square far outside the image clips to an empty range and the loops
	// write nothing.
	const int64_t x0 = std::max<int64_t>(left, 0);
	const int64_t y0 = std::max<int64_t>(top, 0);
	const int64_t x1 = std::min<int64_t>(left + side, width);
	const int64_t y1 = std::min<int64_t>(top + side, height);
	for (int64_t y = y0; y < y1; ++y) {
		uint8_t *row = pixels + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
		for (int64_t x = x0; x < x1; ++x) {
			std::memcpy(row + x * 4, colour, 4);
		}
	}
}

} // namespace

std::string PairingUri(const std::string &channel_code)
{
	return "vivorovodu://pair?code=" + channel_code + "&v=1.2";
}

void DrawQr(uint8_t *pixels, int32_t width, int32_t height, int32_t x, int32_t y, int32_t size,
	    const std::string &text)
{
	if (!pixels || width <= 0 || height <= 0) {
		return;
	}
	std::vector<qrcodegen::QrSegment> segments = qrcodegen::QrSegment::makeSegments(text.c_str());
	std::optional<qrcodegen::QrCode> qr;
	try {
		// Versions 1 to 40, automatic mask, error correction raised where it costs no version.
		qr.emplace(qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM,
							     qrcodegen::QrCode::MIN_VERSION,
							     qrcodegen::QrCode::MAX_VERSION, -1, true));
	} catch (const qrcodegen::data_too_long &) {
		// Text that no version up to 40 can hold draws nothing; the pixels stay as they were.
		return;
	}

	const int n = qr->getSize();
	const int modules = n + 2 * kQuietModules;
	// Example: the card asks for 340 pixels and the symbol needs 37 modules with its quiet zone,
	// so m = 9, the box is 333 and the margin (340 - 333) / 2 = 3 puts it at (803, 173).
	int m = size / modules;
	// Below two pixels a module is raised to two; the box can then outgrow size and the margin
	// turns negative (size 60: box 74, margin -7), and clipping keeps it inside the image.
	if (m <= kSmallestModule) {
		m = kSmallestModule;
	}
	const int64_t box = static_cast<int64_t>(modules) * m;
	const int64_t margin = (static_cast<int64_t>(size) - box) / 2;
	const int64_t box_x = static_cast<int64_t>(x) + margin;
	const int64_t box_y = static_cast<int64_t>(y) + margin;

	// The light box is painted first; only dark modules are painted over it.
	FillClipped(pixels, width, height, box_x, box_y, box, kLight);
	for (int j = 0; j < n; ++j) {
		for (int k = 0; k < n; ++k) {
			if (qr->getModule(k, j)) {
				FillClipped(pixels, width, height, box_x + static_cast<int64_t>(m) * (k + kQuietModules),
					    box_y + static_cast<int64_t>(m) * (j + kQuietModules), m, kDark);
			}
		}
	}
}

IdleFrame RenderQrImage(const std::string &channel_code, int32_t size)
{
	IdleFrame image;
	// Sizes of 120 or less, negative ones included, give 120.
	const int32_t side = size > 120 ? size : 120;
	image.width = side;
	image.height = side;
	// Every byte starts at 255, so the area around the box is white and opaque.
	image.pixels.assign(static_cast<size_t>(side) * static_cast<size_t>(side) * 4, 255);
	DrawQr(image.pixels.data(), side, side, 0, 0, side, PairingUri(channel_code));
	return image;
}

} // namespace relmux
