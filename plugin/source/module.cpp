#include <obs-module.h>

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("norvane-cam", "en-US")

bool obs_module_load(void)
{
	return true;
}
