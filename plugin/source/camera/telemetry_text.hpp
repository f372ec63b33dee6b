#pragma once

#include <string>

#include "norvane_cam_webrtc.h"

namespace relmux {

// Everything the telemetry text is made of, gathered by the source.
struct TelemetryInputs {
	std::string email; // empty: not signed in
	bool signaling_connected = false;
	bool has_peer = false;
	relmux_telemetry_t peer{}; // zeroed when the runtime gave nothing
	bool multipath_active = false;
	std::string multipath_status;
	std::string channel_code;
};

// The multi-line status shown in the property sheet, at most 511 characters.
std::string FormatTelemetryText(const TelemetryInputs &inputs);

} // namespace relmux
