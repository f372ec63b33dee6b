/*
 * Adapters from the source to the card renderer and the settings dialog: the rendered frame's size
 * is copied and its pixels moved, not copied, into an IdleCardImage.
 */
#include "idle_fill.hpp"

#include "card/idle_card.hpp"
#include "dialog/open_settings_dialog.hpp"

namespace relmux {

IdleCardImage RenderIdleCardOrFill(const std::string &channel_code, const std::string &label, bool show_qr)
{
	IdleFrame card = RenderIdleFrame(channel_code, label, show_qr);
	IdleCardImage image;
	image.width = card.width;
	image.height = card.height;
	image.pixels = std::move(card.pixels);
	return image;
}

void OpenSettingsDialogFor(const std::string &channel_code, const std::string &label)
{
	OpenSettingsDialog(channel_code, label);
}

} // namespace relmux
