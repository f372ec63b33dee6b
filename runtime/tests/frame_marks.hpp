#pragma once

// Marks that a test sender paints into its raw frames and audio, and their readers: a barcode of
// the frame counter with a check word, repeated in bands down the whole picture, so a frame put
// together from two times (or with blocks of a missing reference) fails to read; a white box
// once a second in the video with a click at the same capture time in the audio.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace marks {

inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 720;
inline constexpr int kCellW = 32; // two macroblocks wide, one high
inline constexpr int kCellH = 16;
inline constexpr int kBits = 32; // 16-bit counter, 16-bit check
inline constexpr int kLeft = (kWidth - kBits * kCellW) / 2;
inline constexpr int kBands = 9;
inline constexpr int kBandPitch = 80;
inline constexpr int kTop = 16;
inline constexpr uint8_t kDark = 16;
inline constexpr uint8_t kLight = 235;
inline constexpr int kFramesPerFlash = 30;

inline uint16_t Check(uint16_t counter)
{
	return static_cast<uint16_t>((counter * 40503u + 12345u) ^ 0x5a5au);
}

inline uint32_t Word(uint16_t counter)
{
	return (static_cast<uint32_t>(counter) << 16) | Check(counter);
}

// Paints the counter's word into every band of an 8-bit luma plane.
inline void Paint(uint8_t *y, int stride, uint16_t counter)
{
	const uint32_t word = Word(counter);
	for (int band = 0; band < kBands; ++band) {
		const int top = kTop + band * kBandPitch;
		for (int bit = 0; bit < kBits; ++bit) {
			const uint8_t v = (word >> (kBits - 1 - bit)) & 1 ? kLight : kDark;
			for (int row = top; row < top + kCellH; ++row) {
				uint8_t *p = y + static_cast<size_t>(row) * stride + kLeft + bit * kCellW;
				for (int x = 0; x < kCellW; ++x)
					p[x] = v;
			}
		}
	}
}

// The flash is a white box between two bands, not the whole picture: a whole new picture costs
// a software encoder on a loaded machine long enough to send that frame late, which no receiver
// can tell from network delay without the sender's clock.
inline constexpr int kFlashTop = kTop + 4 * kBandPitch + kCellH + 8;
inline constexpr int kFlashHeight = kBandPitch - kCellH - 16;
inline constexpr int kFlashWidth = 256;

inline void Flash(uint8_t *y, int stride)
{
	for (int row = kFlashTop; row < kFlashTop + kFlashHeight; ++row) {
		uint8_t *p = y + static_cast<size_t>(row) * stride;
		for (int x = 0; x < kFlashWidth; ++x)
			p[x] = kLight;
	}
}

// The counter when every band reads the same word with a matching check; nothing otherwise.
inline std::optional<uint16_t> Read(const uint8_t *y, int stride, int width, int height)
{
	if (width != kWidth || height != kHeight)
		return std::nullopt;
	std::optional<uint32_t> first;
	for (int band = 0; band < kBands; ++band) {
		const int top = kTop + band * kBandPitch;
		uint32_t word = 0;
		for (int bit = 0; bit < kBits; ++bit) {
			unsigned sum = 0, n = 0;
			for (int row = top + 4; row < top + kCellH - 4; row += 2) {
				const uint8_t *p = y + static_cast<size_t>(row) * stride + kLeft + bit * kCellW;
				for (int x = 8; x < kCellW - 8; x += 2, ++n)
					sum += p[x];
			}
			word = (word << 1) | (sum / n > 128 ? 1u : 0u);
		}
		if ((word & 0xffff) != Check(static_cast<uint16_t>(word >> 16)))
			return std::nullopt;
		if (first && *first != word)
			return std::nullopt;
		first = word;
	}
	return static_cast<uint16_t>(*first >> 16);
}

// A flash frame: the box is bright.
inline bool IsFlash(const uint8_t *y, int stride, int width, int height)
{
	if (width != kWidth || height != kHeight)
		return false;
	unsigned sum = 0, n = 0;
	for (int row = kFlashTop + 4; row < kFlashTop + kFlashHeight - 4; row += 4) {
		for (int x = 8; x < kFlashWidth - 8; x += 8, ++n)
			sum += y[static_cast<size_t>(row) * stride + x];
	}
	return sum / n > 200;
}

inline constexpr int kClickSamples = 240; // 5 ms at 48 kHz
inline constexpr double kClickAmplitude = 0.8;

// The click's sample i (a 2 kHz tone burst).
inline int16_t ClickSample(int i)
{
	return static_cast<int16_t>(kClickAmplitude * 32767.0 * std::sin(2.0 * M_PI * 2000.0 * i / 48000.0));
}

} // namespace marks
