#include "idle_fill.hpp"

namespace relmux {

namespace {
constexpr int32_t kCardWidth = 1280;
constexpr int32_t kCardHeight = 720;
constexpr uint8_t kFillGrey = 24;
} // namespace

IdleCardImage RenderIdleCardOrFill(const std::string &, const std::string &, bool)
{
	IdleCardImage image;
	image.width = kCardWidth;
	image.height = kCardHeight;
	image.pixels.resize(static_cast<size_t>(kCardWidth) * kCardHeight * 4);
	for (size_t i = 0; i < image.pixels.size(); i += 4) {
		image.pixels[i + 0] = kFillGrey;
		image.pixels[i + 1] = kFillGrey;
		image.pixels[i + 2] = kFillGrey;
		image.pixels[i + 3] = 255;
	}
	return image;
}

void OpenSettingsDialogFor(const std::string &, const std::string &) {}

} // namespace relmux
