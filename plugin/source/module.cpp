/*
 * Module entry points OBS calls: on load it binds the runtime library first and refuses to load
 * without it, then routes the services' log into the OBS log, starts the service manager,
 * registers the source type and adds a Tools-menu entry; on unload it undoes these steps in
 * reverse order.
 */
#include <obs-frontend-api.h>
#include <obs-module.h>

#include <string>

#include "dialog/open_settings_dialog.hpp"
#include "platform/log.hpp"
#include "plugin_log.hpp"
#include "camera/relmux_source.hpp"
#include "runtime_loader.hpp"
#include "services/signaling/service_manager.hpp"
#include "services/settings/vault.hpp"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("norvane-cam", "en-US")

MODULE_EXPORT const char *obs_module_name(void)
{
	return "Vivorov Odu";
}

MODULE_EXPORT const char *obs_module_description(void)
{
	return "Account-bound P2P and P-WEAVE multipath camera receiver by TARMELOK.";
}

static void ServicesLog(platform::LogLevel level, const char *message)
{
	// Error and Warning map to their OBS levels and every other level is logged as info; the
	// message goes through "%s" so a percent sign inside it is not read as a format.
	plugin_log(level == platform::LogLevel::Error     ? LOG_ERROR
		   : level == platform::LogLevel::Warning ? LOG_WARNING
							  : LOG_INFO,
		   "%s", message);
}

static void OnSettingsMenuItem(void *)
{
	relmux::OpenSettingsDialog("", "");
}

bool obs_module_load(void)
{
	std::string error;
	if (!RuntimeLoader::Instance().EnsureLoaded(&error)) {
		plugin_log(LOG_ERROR, "Wrapper DLL load failed: %s", error.c_str());
		return false;
	}
	platform::SetLogSink(ServicesLog);
	// Returns at once: the manager's worker reads the vault, which may wait for the keyring.
	relmux::RelMuxServiceManager::Instance().Initialize(relmux::DefaultVaultPath());

	relmux::RegisterSourceType();

	obs_frontend_add_tools_menu_item("Vivorov Odu Settings...", OnSettingsMenuItem, nullptr);

	plugin_log(LOG_INFO, "Loaded plugin v" NORVANE_VERSION " (isolated wrapper ABI 0x%08x)", RELMUX_ABI_VERSION);
	return true;
}

void obs_module_unload(void)
{
	relmux::RelMuxServiceManager::Instance().Shutdown();

	RuntimeLoader::Instance().Unload();
	plugin_log(LOG_INFO, "Unloaded plugin");
	platform::SetLogSink(nullptr);
}
