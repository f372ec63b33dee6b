// Writes the per-user vault that OBS will read, signed in against the control-plane stand-in:
//   obs_vault_writer CONTROL_PLANE_URL ACCESS_TOKEN REFRESH_TOKEN EMAIL
// Run with the XDG_CONFIG_HOME (and no session bus) that OBS gets, so both find the same key file.
#include "services/settings/service_settings.hpp"
#include "services/settings/vault.hpp"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
	if (argc != 5) {
		std::fprintf(stderr, "usage: %s CONTROL_PLANE_URL ACCESS_TOKEN REFRESH_TOKEN EMAIL\n", argv[0]);
		return 2;
	}
	relmux::ServiceSettings settings;
	settings.control_plane_url = argv[1];
	settings.access_token = argv[2];
	settings.refresh_token = argv[3];
	settings.email = argv[4];
	settings.google_sub = "sub-1234567890";
	settings.display_name = "Ada Streamer";
	// Nothing to reach from inside the test's namespace.
	settings.stun_urls.clear();
	std::string error;
	if (!relmux::SaveVault(settings, relmux::DefaultVaultPath(), &error)) {
		std::fprintf(stderr, "vault not written: %s\n", error.c_str());
		return 1;
	}
	std::printf("%s\n", relmux::DefaultVaultPath().c_str());
	return 0;
}
