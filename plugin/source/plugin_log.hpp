#pragma once

#include <util/base.h>

// Every line the module writes to the OBS log carries the module's name.
#define plugin_log(level, format, ...) blog(level, "[norvane-cam] " format, ##__VA_ARGS__)
