#pragma once

#include "norvane_cam_webrtc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relmux {

// Nearest multiple of 90 in [0, 360), half-way values going up.
int32_t NormalizeRotation(int32_t degrees);

// Minimum jitter-buffer delay of a preset in milliseconds; empty = adaptive.
std::optional<int> JitterPresetDelayMs(int32_t preset);

// The ICE servers of a configuration in webrtcbin's URL forms.
struct IceServerUrls {
	std::vector<std::string> stun; // "stun://host:port", every STUN server in order
	std::vector<std::string> turn; // "turn://user:pass@host:port[?transport=..]", "turns://..."
};

// Servers in array order, skipping NULL or empty URLs; none at all in LAN-only mode.
IceServerUrls ConvertIceServers(const relmux_ice_server_t *servers, size_t count, int32_t network_mode);

// True when the UDP port range applies.
bool PortRangeApplies(uint16_t min_port, uint16_t max_port);

} // namespace relmux
