#include <obs-frontend-api.h>
#include <obs-module.h>

#include <string>

#include "dialog/open_settings_dialog.hpp"
#include "module_startup.hpp"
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

static void OnSettingsMenuItem(void *)
{
	// The dialog reads the service manager's settings, which the start-up thread loads.
	relmux::ModuleStartup::Instance().Wait();
	relmux::OpenSettingsDialog("", "");
}

// Runs on the start-up thread, in the order the module has always started in. Every camera source
// constructor makes the same two calls, so a source made before this is done finds the runtime
// and the service manager up, whoever started them.
static void FinishStartup()
{
	std::string error;
	if (!RuntimeLoader::Instance().EnsureLoaded(&error)) {
		plugin_log(LOG_ERROR, "Wrapper DLL load failed: %s", error.c_str());
		return;
	}
	relmux::RelMuxServiceManager::Instance().Initialize(relmux::DefaultVaultPath());
}

bool obs_module_load(void)
{
	// A library that is missing or does not fit refuses the module now. Creating the runtime
	// (GStreamer's registry, its threads) and reading the vault (the desktop keyring over D-Bus)
	// are what OBS's start would otherwise wait for.
	std::string error;
	if (!RuntimeLoader::Instance().OpenLibrary(&error)) {
		plugin_log(LOG_ERROR, "Wrapper DLL load failed: %s", error.c_str());
		return false;
	}
	relmux::ModuleStartup::Instance().Start(FinishStartup);

	relmux::RegisterSourceType();

	obs_frontend_add_tools_menu_item("Vivorov Odu Settings...", OnSettingsMenuItem, nullptr);

	plugin_log(LOG_INFO, "Loaded plugin v" NORVANE_VERSION " (isolated wrapper ABI 0x%08x)", RELMUX_ABI_VERSION);
	return true;
}

void obs_module_unload(void)
{
	relmux::ModuleStartup::Instance().Wait();
	relmux::RelMuxServiceManager::Instance().Shutdown();

	RuntimeLoader::Instance().Unload();
	plugin_log(LOG_INFO, "Unloaded plugin");
}
