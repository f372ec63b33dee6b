// The source type as libobs sees it: the type record, its callbacks, the property sheet and its
// buttons. Everything forwards to RelmuxSource.

#include "relmux_source.hpp"

#include "clipboard.hpp"
#include "idle_fill.hpp"
#include "settings_keys.hpp"

#include <obs-module.h>

namespace relmux {

namespace {

const char *GetName(void *)
{
	return "Vivorov Odu";
}

// Creates the per-source object that libobs passes back as data to every other callback; Destroy
// deletes it.
void *Create(obs_data_t *settings, obs_source_t *source)
{
	return new RelmuxSource(source, settings);
}

void Destroy(void *data)
{
	delete static_cast<RelmuxSource *>(data);
}

// Zero when data is null; otherwise the source's current Width, converted to libobs's unsigned
// type.
uint32_t GetWidth(void *data)
{
	return data ? static_cast<uint32_t>(static_cast<RelmuxSource *>(data)->Width()) : 0;
}

uint32_t GetHeight(void *data)
{
	return data ? static_cast<uint32_t>(static_cast<RelmuxSource *>(data)->Height()) : 0;
}

// Defaults match the list entries built below: jitter 3 is Auto (Adaptive), aspect policy 0 locks
// canvas bounding, rotation is 0 degrees and disconnect 0 shows black.
void GetDefaults(obs_data_t *settings)
{
	obs_data_set_default_bool(settings, keys::kUseGlobalTurn, false);
	obs_data_set_default_int(settings, keys::kJitterBuffer, 3);
	obs_data_set_default_int(settings, keys::kAspectPolicy, 0);
	obs_data_set_default_int(settings, keys::kManualRotate, 0);
	obs_data_set_default_int(settings, keys::kOnDisconnect, 0);
	obs_data_set_default_bool(settings, keys::kShowIdleQr, false);
	obs_data_set_default_bool(settings, keys::kAllowRemoteTakeover, false);
}

// Called on the graphics thread's tick, after OBS has taken this tick's frame: what is output here
// is drawn next tick.
void Show(void *data)
{
	if (data)
		static_cast<RelmuxSource *>(data)->OnShow();
}

void UpdateSource(void *data, obs_data_t *settings)
{
	if (data)
		static_cast<RelmuxSource *>(data)->Update(settings);
}

// With no source instance, opens the dialog with an empty code and label; returning false leaves
// the property sheet as it is.
bool OpenSettingsForSource(obs_properties_t *, obs_property_t *, void *data)
{
	if (!data) {
		OpenSettingsDialogFor("", "");
		return false;
	}
	auto *self = static_cast<RelmuxSource *>(data);
	const std::string label = self->GetSourceLabel();
	const std::string code = self->GetChannelCode();
	OpenSettingsDialogFor(code, label);
	return false;
}

bool CopyChannelCodeToClipboard(obs_properties_t *, obs_property_t *, void *data)
{
	if (!data)
		return false;
	CopyTextToClipboard(static_cast<RelmuxSource *>(data)->GetChannelCode());
	return false;
}

// Returning true makes libobs rebuild the sheet, so the read-only code field shows the fresh code
// that RegenerateChannelCode has already written into the settings.
bool RegenerateChannelCodeButton(obs_properties_t *, obs_property_t *, void *data)
{
	if (data)
		static_cast<RelmuxSource *>(data)->RegenerateChannelCode();
	return true;
}

// Returns true so the sheet is refreshed after the overlay is reset; with no instance nothing
// happens and false is returned.
bool ResetPairingOverlay(obs_properties_t *, obs_property_t *, void *data)
{
	if (!data)
		return false;
	static_cast<RelmuxSource *>(data)->ResetPairingOverlay();
	return true;
}

// Each pair is a visible label and the integer stored under the setting key when that entry is
// chosen.
void AddIntList(obs_properties_t *props, const char *name, const char *label,
		std::initializer_list<std::pair<const char *, long long>> items)
{
	obs_property_t *list = obs_properties_add_list(props, name, label, OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
	for (const auto &[text, value] : items)
		obs_property_list_add_int(list, text, value);
}

obs_properties_t *GetProperties(void *data)
{
	obs_properties_t *props = obs_properties_create();

	// The buttons get data as their context; it is null when libobs asks for the type's properties
	// without a source, which each callback checks.
	obs_properties_add_button2(props, keys::kOpenGlobalSettings, "Google Account...", OpenSettingsForSource, data);
	// Disabled so the code is only displayed; its value comes from the settings, where the
	// constructor and RegenerateChannelCode write it.
	obs_property_t *code = obs_properties_add_text(props, keys::kChannelCode, "Channel Code", OBS_TEXT_DEFAULT);
	obs_property_set_enabled(code, false);
	obs_properties_add_button2(props, keys::kCopyChannelCode, "Copy Channel Code", CopyChannelCodeToClipboard,
				   data);
	obs_properties_add_button2(props, keys::kRegenChannelCode, "Regenerate Channel Code",
				   RegenerateChannelCodeButton, data);
	obs_properties_add_bool(props, keys::kUseGlobalTurn, "Use Global Custom TURN Fallback");
	AddIntList(props, keys::kJitterBuffer, "Jitter Buffer",
		   {{"Ultra-Low (15-20 ms)", 0}, {"Low (35 ms)", 1}, {"Balanced (60 ms)", 2}, {"Auto (Adaptive)", 3}});
	AddIntList(props, keys::kAspectPolicy, "Output Aspect Policy",
		   {{"Lock Canvas Bounding (Default)", 0}, {"Follow Camera (Dynamic)", 1}});
	AddIntList(props, keys::kManualRotate, "Manual Rotate",
		   {{"0 deg", 0}, {"90 deg", 90}, {"180 deg", 180}, {"270 deg", 270}});
	AddIntList(props, keys::kOnDisconnect, "On Disconnect Behavior",
		   {{"Black Screen", 0}, {"Transparent", 1}, {"Freeze Last Frame", 2}});
	obs_properties_add_bool(props, keys::kShowIdleQr, "Show Idle QR Overlay (Before Live Only)");
	obs_properties_add_bool(props, keys::kAllowRemoteTakeover, "Allow Remote Takeover");
	obs_properties_add_button2(props, keys::kResetPairingOverlay, "Reset / Show Pairing Overlay",
				   ResetPairingOverlay, data);
	obs_property_t *telemetry =
	    obs_properties_add_text(props, keys::kLiveTelemetry, "Live Telemetry", OBS_TEXT_MULTILINE);
	obs_property_set_enabled(telemetry, false);

	// The telemetry text goes into the source's settings because the disabled field shows its
	// settings value; it is a snapshot taken when the sheet is built.
	auto *self = static_cast<RelmuxSource *>(data);
	if (self && self->ObsSource()) {
		if (obs_data_t *settings = obs_source_get_settings(self->ObsSource())) {
			obs_data_set_string(settings, keys::kLiveTelemetry, self->BuildTelemetryText().c_str());
			obs_data_release(settings);
		}
	}
	return props;
}

} // namespace

void RegisterSourceType()
{
	// Built once by the lambda on the first call and kept static, so the record's storage outlives
	// this function.
	static obs_source_info info = [] {
		obs_source_info i{};
		i.id = keys::kSourceTypeId;
		i.type = OBS_SOURCE_TYPE_INPUT;
		// ASYNC: the source delivers frames to libobs rather than drawing them itself.
		i.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC;
		i.get_name = GetName;
		i.create = Create;
		i.destroy = Destroy;
		i.get_width = GetWidth;
		i.get_height = GetHeight;
		i.get_defaults = GetDefaults;
		i.get_properties = GetProperties;
		i.update = UpdateSource;
		i.show = Show;
		return i;
	}();
	obs_register_source_s(&info, sizeof(info));
}

} // namespace relmux
