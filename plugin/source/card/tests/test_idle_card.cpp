#include "card/idle_card.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using relmux::DrawQr;
using relmux::IdleFrame;
using relmux::RenderIdleFrame;
using relmux::RenderQrImage;

namespace {

using Rgb = std::array<int, 3>;

const Rgb kBackground{15, 15, 15};
const Rgb kBorder{42, 42, 46};
const Rgb kCard{23, 23, 26};
const Rgb kStroke{237, 237, 237};
const Rgb kAccent{255, 138, 61};
const Rgb kSourceLine{180, 184, 194};
const Rgb kInstructions{156, 163, 175};
const Rgb kWhite{255, 255, 255};
const Rgb kDark{26, 20, 18};

Rgb At(const IdleFrame &f, int x, int y)
{
	const uint8_t *p = &f.pixels[(static_cast<size_t>(y) * f.width + x) * 4];
	return {p[2], p[1], p[0]};
}

// Pixels of exactly this colour inside [x0, x1) x [y0, y1).
int Count(const IdleFrame &f, const Rgb &c, int x0, int y0, int x1, int y1)
{
	int n = 0;
	for (int y = y0; y < y1; ++y) {
		for (int x = x0; x < x1; ++x) {
			n += At(f, x, y) == c;
		}
	}
	return n;
}

// Bounding box (left, top, right, bottom; right and bottom excluded) of pixels that differ from
// `ground` inside the given area; all -1 when there are none.
std::array<int, 4> Ink(const IdleFrame &f, const Rgb &ground, int x0, int y0, int x1, int y1)
{
	std::array<int, 4> box{-1, -1, -1, -1};
	for (int y = y0; y < y1; ++y) {
		for (int x = x0; x < x1; ++x) {
			if (At(f, x, y) == ground) {
				continue;
			}
			if (box[0] < 0) {
				box = {x, y, x + 1, y + 1};
			}
			box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
		}
	}
	return box;
}

std::string OutputDir()
{
	const char *bin = std::getenv("NORVANE_BINARY_DIR");
	std::string dir = std::string(bin ? bin : ".") + "/plugin/source/card/tests/images";
	std::filesystem::create_directories(dir);
	return dir;
}

// Saves the picture as PNG (kept for a reviewer) and returns what zbarimg reads from it.
std::string SaveAndDecode(const IdleFrame &f, const std::string &name)
{
	const std::string path = OutputDir() + "/" + name + ".png";
	QImage image(f.pixels.data(), f.width, f.height, f.width * 4, QImage::Format_ARGB32);
	EXPECT_TRUE(image.save(QString::fromStdString(path)));
	std::string out;
	FILE *pipe = popen(("zbarimg --quiet --raw '" + path + "' 2>/dev/null").c_str(), "r");
	if (!pipe) {
		return "(zbarimg did not start)";
	}
	char buffer[512];
	while (fgets(buffer, sizeof buffer, pipe)) {
		out += buffer;
	}
	pclose(pipe);
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
		out.pop_back();
	}
	return out;
}

void ExpectAllOpaque(const IdleFrame &f)
{
	for (size_t i = 3; i < f.pixels.size(); i += 4) {
		ASSERT_EQ(f.pixels[i], 255) << "pixel " << i / 4;
	}
}

} // namespace

TEST(IdleCard, QrCodeReadsBackAndUsesNinePixelModulesAtItsBox)
{
	const IdleFrame card = RenderIdleFrame("CAM-ABCD-EF", "Studio Cam", true);
	ASSERT_EQ(card.width, 1280);
	ASSERT_EQ(card.height, 720);
	ASSERT_EQ(card.pixels.size(), 1280u * 720u * 4u);
	EXPECT_EQ(SaveAndDecode(card, "card_qr"), "vivorovodu://pair?code=CAM-ABCD-EF&v=1.2");
	ExpectAllOpaque(card);

	// The white box is 333 pixels at (803, 173); around it the card shows.
	EXPECT_EQ(Ink(card, kCard, 790, 160, 1150, 520), (std::array<int, 4>{803, 173, 1136, 506}));
	EXPECT_EQ(At(card, 803, 173), kWhite);
	EXPECT_EQ(At(card, 1135, 505), kWhite);
	// The top-left finder pattern starts after 4 quiet modules: its dark ring is 7 modules of 9.
	const int fx = 803 + 4 * 9, fy = 173 + 4 * 9;
	EXPECT_EQ(At(card, fx - 1, fy), kWhite);
	EXPECT_EQ(At(card, fx, fy), kDark);
	EXPECT_EQ(At(card, fx + 7 * 9 - 1, fy), kDark);
	EXPECT_EQ(At(card, fx + 7 * 9, fy), kWhite);
	EXPECT_EQ(At(card, fx + 9, fy + 9), kWhite);	 // the light ring, one module in
	EXPECT_EQ(At(card, fx + 2 * 9, fy + 2 * 9), kDark); // the 3 x 3 core
	EXPECT_EQ(Count(card, kDark, fx, fy, fx + 63, fy + 63), 63 * 63 - 5 * 5 * 81 + 3 * 3 * 81);
}

TEST(IdleCard, DialogImageUsesFivePixelModulesAtItsBox)
{
	const IdleFrame image = RenderQrImage("CAM-ABCD-EF", 212);
	ASSERT_EQ(image.width, 212);
	ASSERT_EQ(image.height, 212);
	EXPECT_EQ(SaveAndDecode(image, "dialog_qr_212"), "vivorovodu://pair?code=CAM-ABCD-EF&v=1.2");
	ExpectAllOpaque(image);
	// Box 185 at (13, 13): the finder starts 4 modules of 5 inside it.
	const int fx = 13 + 20, fy = 13 + 20;
	EXPECT_EQ(Ink(image, kWhite, 0, 0, 212, 212)[0], fx);
	EXPECT_EQ(Ink(image, kWhite, 0, 0, 212, 212)[1], fy);
	EXPECT_EQ(At(image, fx, fy), kDark);
	EXPECT_EQ(At(image, fx + 34, fy), kDark);
	EXPECT_EQ(At(image, fx + 35, fy), kWhite);
	// The last module column of the symbol ends 4 quiet modules before the box's right edge.
	EXPECT_EQ(Ink(image, kWhite, 0, 0, 212, 212)[2], 13 + 185 - 20);
}

TEST(IdleCard, QrImageSideIsAtLeast120)
{
	struct Case {
		int32_t asked;
		int32_t side;
	};
	for (const Case &c : {Case{100, 120}, Case{120, 120}, Case{-5, 120}, Case{212, 212}, Case{121, 121}}) {
		const IdleFrame image = RenderQrImage("CAM-ABCD-EF", c.asked);
		EXPECT_EQ(image.width, c.side) << c.asked;
		EXPECT_EQ(image.height, c.side) << c.asked;
		EXPECT_EQ(image.pixels.size(), static_cast<size_t>(c.side) * c.side * 4) << c.asked;
	}
	// 120 / 37 = 3: still readable at the smallest side.
	EXPECT_EQ(SaveAndDecode(RenderQrImage("CAM-ABCD-EF", 100), "dialog_qr_120"),
		  "vivorovodu://pair?code=CAM-ABCD-EF&v=1.2");
	// An empty code is still encoded as asked.
	EXPECT_EQ(SaveAndDecode(RenderQrImage("", 212), "dialog_qr_empty"), "vivorovodu://pair?code=&v=1.2");
}

TEST(IdleCard, RectanglesAndTextColours)
{
	const IdleFrame card = RenderIdleFrame("CAM-ABCD-EF", "Studio Cam", true);
	SaveAndDecode(card, "card_layout");
	struct Probe {
		int x, y;
		Rgb colour;
	};
	for (const Probe &p : {Probe{0, 0, kBackground}, Probe{1279, 719, kBackground}, Probe{93, 83, kBackground},
			       Probe{94, 84, kBorder}, Probe{95, 85, kBorder}, Probe{1185, 635, kBorder},
			       Probe{1186, 636, kBackground}, Probe{96, 86, kCard}, Probe{1183, 633, kCard},
			       Probe{139, 134, kCard}, Probe{140, 134, kBackground}, Probe{187, 181, kBackground},
			       Probe{188, 181, kCard}, Probe{149, 142, kStroke}, Probe{156, 173, kStroke},
			       Probe{157, 150, kBackground}, Probe{179, 173, kStroke}, Probe{180, 173, kBackground},
			       Probe{174, 150, kAccent}}) {
		EXPECT_EQ(At(card, p.x, p.y), p.colour) << p.x << "," << p.y;
	}

	// Each text shows its own colour inside its own rectangle and nowhere else.
	struct Text {
		const char *name;
		Rgb colour;
		int x0, y0, x1, y1;
	};
	for (const Text &t : {Text{"title", kAccent, 204, 130, 1140, 190}, Text{"source line", kSourceLine, 140, 205, 760, 255},
			      Text{"code", kStroke, 140, 290, 760, 390}, Text{"instructions", kInstructions, 140, 430, 760, 560}}) {
		EXPECT_GT(Count(card, t.colour, t.x0, t.y0, t.x1, t.y1), 40) << t.name;
		const std::array<int, 4> ink = Ink(card, kCard, t.x0, t.y0, t.x1, t.y1);
		EXPECT_GE(ink[0], t.x0) << t.name;
		EXPECT_LE(ink[2], t.x1) << t.name;
	}
	// Text lies only inside its rectangles: the card's left text column outside them is bare.
	EXPECT_EQ(Ink(card, kCard, 96, 190, 790, 205), (std::array<int, 4>{-1, -1, -1, -1}));
	EXPECT_EQ(Ink(card, kCard, 96, 255, 790, 290), (std::array<int, 4>{-1, -1, -1, -1}));
	EXPECT_EQ(Ink(card, kCard, 96, 560, 1184, 634), (std::array<int, 4>{-1, -1, -1, -1}));
	// The instructions take two lines: the second starts well below the first.
	const std::array<int, 4> instructions = Ink(card, kCard, 140, 430, 760, 560);
	EXPECT_GT(instructions[3] - instructions[1], 40);
	// The code is drawn larger than the body text.
	const std::array<int, 4> code = Ink(card, kCard, 140, 290, 760, 390);
	const std::array<int, 4> source = Ink(card, kCard, 140, 205, 760, 255);
	EXPECT_GT(code[3] - code[1], source[3] - source[1]);
}

TEST(IdleCard, QrAreaStaysCardColouredWithoutQrOrCode)
{
	struct Case {
		const char *code;
		bool show_qr;
	};
	for (const Case &c : {Case{"CAM-ABCD-EF", false}, Case{"", true}, Case{"", false}}) {
		const IdleFrame card = RenderIdleFrame(c.code, "Studio Cam", c.show_qr);
		EXPECT_EQ(Count(card, kCard, 790, 191, 1150, 520), 360 * 329) << c.code << " " << c.show_qr;
		ExpectAllOpaque(card);
	}
	SaveAndDecode(RenderIdleFrame("CAM-ABCD-EF", "Studio Cam", false), "card_without_qr");
}

TEST(IdleCard, LabelOutsideAsciiIsDrawnAsUtf8)
{
	const IdleFrame plain = RenderIdleFrame("CAM-ABCD-EF", "AOU", false);
	const IdleFrame accented = RenderIdleFrame("CAM-ABCD-EF", "\xC3\x84\xC3\x96\xC3\x9C", false); // ÄÖÜ
	SaveAndDecode(accented, "card_label_utf8");
	const std::array<int, 4> a = Ink(plain, kCard, 140, 205, 760, 255);
	const std::array<int, 4> b = Ink(accented, kCard, 140, 205, 760, 255);
	// Three letters of the same widths (not six bytes read as Latin-1), with marks above them.
	EXPECT_NEAR(b[2], a[2], 3);
	EXPECT_LT(b[1], a[1]);
	EXPECT_EQ(b[3], a[3]);
}

TEST(IdleCard, LongLabelIsClippedAtItsRectangle)
{
	const IdleFrame card = RenderIdleFrame("CAM-ABCD-EF", std::string(200, 'W'), true);
	SaveAndDecode(card, "card_long_label");
	const std::array<int, 4> ink = Ink(card, kCard, 140, 205, 800, 255);
	EXPECT_EQ(ink[2], 760);
	EXPECT_GT(Count(card, kSourceLine, 700, 205, 760, 255), 0);
	EXPECT_EQ(Ink(card, kCard, 760, 190, 800, 290), (std::array<int, 4>{-1, -1, -1, -1}));
}

TEST(IdleCard, SmallQrUsesTwoPixelModulesAndClipsToTheImage)
{
	// 100 / 37 = 2: two-pixel modules, box 74 centred at 13.
	IdleFrame image{100, 100, std::vector<uint8_t>(100 * 100 * 4, 0)};
	DrawQr(image.pixels.data(), 100, 100, 0, 0, 100, relmux::PairingUri("CAM-ABCD-EF"));
	EXPECT_EQ(Ink(image, Rgb{0, 0, 0}, 0, 0, 100, 100), (std::array<int, 4>{13, 13, 87, 87}));
	EXPECT_EQ(At(image, 13 + 8, 13 + 8), kDark);
	EXPECT_EQ(At(image, 13 + 8 + 13, 13 + 8), kDark);
	EXPECT_EQ(At(image, 13 + 8 + 14, 13 + 8), kWhite);

	// A square smaller than the box: the box overhangs it (margin -7) and is clipped at the image,
	// with nothing written past the pixels.
	std::vector<uint8_t> guarded(40 * 40 * 4 + 64, 7);
	DrawQr(guarded.data(), 40, 40, 0, 0, 60, relmux::PairingUri("CAM-ABCD-EF"));
	IdleFrame view{40, 40, std::vector<uint8_t>(guarded.begin(), guarded.begin() + 40 * 40 * 4)};
	EXPECT_EQ(At(view, 0, 0), kWhite);
	for (size_t i = 40 * 40 * 4; i < guarded.size(); ++i) {
		ASSERT_EQ(guarded[i], 7) << i;
	}
	// Far outside in every direction: nothing is written at all.
	std::vector<uint8_t> untouched(40 * 40 * 4, 7);
	for (const auto &[x, y] : {std::pair{-500, 0}, std::pair{500, 0}, std::pair{0, -500}, std::pair{0, 500}}) {
		DrawQr(untouched.data(), 40, 40, x, y, 100, relmux::PairingUri("CAM-ABCD-EF"));
	}
	EXPECT_EQ(untouched, std::vector<uint8_t>(40 * 40 * 4, 7));
}

TEST(IdleCard, TextTooLongForAnyVersionDrawsNothing)
{
	std::vector<uint8_t> pixels(200 * 200 * 4, 7);
	DrawQr(pixels.data(), 200, 200, 0, 0, 200, std::string(8000, 'x'));
	EXPECT_EQ(pixels, std::vector<uint8_t>(200 * 200 * 4, 7));
}

// Not a bound: the figures show what a card change costs the source (it happens only when the
// card must change, never per video frame).
TEST(IdleCardBenchmark, PrintsRenderTimes)
{
	constexpr int kRounds = 20;
	const auto time = [](auto &&render) {
		const auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < kRounds; ++i) {
			render();
		}
		return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
	};
	const double card = time([] { RenderIdleFrame("CAM-ABCD-EF", "Studio Cam", true); });
	const double card_no_qr = time([] { RenderIdleFrame("CAM-ABCD-EF", "Studio Cam", false); });
	const double dialog_qr = time([] { RenderQrImage("CAM-ABCD-EF", 212); });
	std::printf("idle card with QR: %.2f ms, without QR: %.2f ms, 212-pixel QR image: %.2f ms (mean of %d)\n",
		    card, card_no_qr, dialog_qr, kRounds);
}

TEST(WithoutGuiApp, CardIsPlainDarkGrey)
{
	const IdleFrame card = RenderIdleFrame("CAM-ABCD-EF", "Studio Cam", true);
	ASSERT_EQ(card.width, 1280);
	ASSERT_EQ(card.height, 720);
	ASSERT_EQ(card.pixels.size(), 1280u * 720u * 4u);
	for (size_t i = 0; i < card.pixels.size(); i += 4) {
		ASSERT_EQ(card.pixels[i], 24);
		ASSERT_EQ(card.pixels[i + 1], 24);
		ASSERT_EQ(card.pixels[i + 2], 24);
		ASSERT_EQ(card.pixels[i + 3], 255);
	}
}
