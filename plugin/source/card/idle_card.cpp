#include "card/idle_card.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>

#include <algorithm>

namespace relmux {

namespace {

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;

const QColor kBackground(15, 15, 15);
const QColor kBorder(42, 42, 46);
const QColor kCard(23, 23, 26);
const QColor kLogoTile(15, 15, 15);
const QColor kStroke(237, 237, 237);
const QColor kAccent(255, 138, 61);
const QColor kSourceLine(180, 184, 194);
const QColor kInstructions(156, 163, 175);

const char kTitle[] = "VIVOROV ODU  |  READY TO PAIR";
const char kInstructionText[] = "Open Vivorov Odu on your Android phone (same Google account)\n"
				"and tap Connect, or enable USB + Wi-Fi for P-WEAVE speedup.";

// Rectangles as left, top, right, bottom (right and bottom excluded).
QRect Ltrb(int left, int top, int right, int bottom)
{
	return QRect(left, top, right - left, bottom - top);
}

// A font whose line height (ascent plus descent) is cell_height pixels, as a positive font
// height asks for: the em size is scaled down by the family's own line spacing.
QFont CellFont(const char *family, QFont::StyleHint hint, int cell_height, int weight, bool fixed_pitch)
{
	QFont font(QString::fromLatin1(family));
	font.setStyleHint(hint, QFont::PreferAntialias);
	font.setFixedPitch(fixed_pitch);
	font.setWeight(weight);
	font.setPixelSize(cell_height);
	const int line = QFontMetrics(font).height();
	if (line > cell_height) {
		font.setPixelSize(std::max(1, cell_height * cell_height / line));
	}
	return font;
}

void DrawClippedText(QPainter &painter, const QRect &rect, int flags, const QFont &font, const QColor &colour,
		     const QString &text)
{
	painter.save();
	painter.setClipRect(rect);
	painter.setFont(font);
	painter.setPen(colour);
	painter.drawText(rect, flags, text);
	painter.restore();
}

IdleFrame FailureFill()
{
	IdleFrame frame;
	frame.width = kWidth;
	frame.height = kHeight;
	frame.pixels.resize(static_cast<size_t>(kWidth) * kHeight * 4);
	for (size_t i = 0; i < frame.pixels.size(); i += 4) {
		frame.pixels[i] = 24;
		frame.pixels[i + 1] = 24;
		frame.pixels[i + 2] = 24;
		frame.pixels[i + 3] = 255;
	}
	return frame;
}

} // namespace

IdleFrame RenderIdleFrame(const std::string &channel_code, const std::string &label, bool show_qr)
{
	// Fonts need the application's font database; without it there is nothing to draw text with.
	if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
		return FailureFill();
	}

	IdleFrame frame;
	frame.width = kWidth;
	frame.height = kHeight;
	frame.pixels.assign(static_cast<size_t>(kWidth) * kHeight * 4, 0);
	// Painted in place: Format_ARGB32 is B, G, R, A in memory on little-endian machines.
	QImage surface(frame.pixels.data(), kWidth, kHeight, kWidth * 4, QImage::Format_ARGB32);
	QPainter painter;
	if (surface.isNull() || !painter.begin(&surface)) {
		return FailureFill();
	}

	painter.fillRect(Ltrb(0, 0, 1280, 720), kBackground);
	painter.fillRect(Ltrb(94, 84, 1186, 636), kBorder);
	painter.fillRect(Ltrb(96, 86, 1184, 634), kCard);
	painter.fillRect(Ltrb(140, 134, 188, 182), kLogoTile);
	painter.fillRect(Ltrb(149, 142, 157, 174), kStroke);
	painter.fillRect(Ltrb(149, 166, 180, 174), kStroke);
	painter.setPen(Qt::NoPen);
	painter.setBrush(kAccent);
	painter.drawEllipse(Ltrb(167, 143, 181, 157));
	painter.setBrush(Qt::NoBrush);

	const QFont title = CellFont("sans-serif", QFont::SansSerif, 34, QFont::Bold, false);
	const QFont code = CellFont("monospace", QFont::Monospace, 64, QFont::Bold, true);
	const QFont body = CellFont("sans-serif", QFont::SansSerif, 26, QFont::Normal, false);

	DrawClippedText(painter, Ltrb(204, 130, 1140, 190), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
			title, kAccent, QString::fromLatin1(kTitle));
	DrawClippedText(painter, Ltrb(140, 205, 760, 255), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, body,
			kSourceLine, QStringLiteral("Source: ") + QString::fromStdString(label));
	DrawClippedText(painter, Ltrb(140, 290, 760, 390), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, code,
			kStroke, QString::fromStdString(channel_code));
	DrawClippedText(painter, Ltrb(140, 430, 760, 560), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, body,
			kInstructions, QString::fromLatin1(kInstructionText));
	painter.end();

	// The card is fully opaque, whatever the text rendering left in the alpha bytes.
	for (size_t i = 3; i < frame.pixels.size(); i += 4) {
		frame.pixels[i] = 255;
	}

	if (show_qr && !channel_code.empty()) {
		DrawQr(frame.pixels.data(), kWidth, kHeight, 800, 170, 340, PairingUri(channel_code));
	}
	return frame;
}

} // namespace relmux
