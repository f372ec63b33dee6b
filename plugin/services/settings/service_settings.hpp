#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relmux {

// Built-in values chosen at build time.
extern const char kBuiltinControlPlaneUrl[];
extern const char kBuiltinDesktopClientId[];
extern const char kBuiltinStunHost[];
extern const char kBuiltinStunUrl[]; // "stun:" kBuiltinStunHost ":3478"

// Every global setting of the plug-in. A plain value; whoever owns one guards it.
struct ServiceSettings {
	std::string control_plane_url = kBuiltinControlPlaneUrl;
	std::string desktop_google_client_id = kBuiltinDesktopClientId;
	std::string device_id;
	std::string access_token;
	std::string refresh_token;
	std::string google_sub;
	std::string email;
	std::string display_name;
	std::string custom_turn_url;
	std::string custom_turn_username;
	std::string custom_turn_credential;
	uint16_t udp_port_min = 50000;
	uint16_t udp_port_max = 50100;
	bool enable_upnp = false;
	std::vector<std::string> stun_urls{kBuiltinStunUrl};

	bool operator==(const ServiceSettings &) const = default;
};

} // namespace relmux
