/*
 * Fills the built-in defaults from macros set at build time; the STUN URL is joined from literals
 * at compile time.
 */
#include "services/settings/service_settings.hpp"

namespace relmux {

const char kBuiltinControlPlaneUrl[] = NORVANE_CONTROL_PLANE_URL;
const char kBuiltinDesktopClientId[] = NORVANE_OAUTH_CLIENT_ID;
const char kBuiltinStunHost[] = NORVANE_STUN_HOST;
const char kBuiltinStunUrl[] = "stun:" NORVANE_STUN_HOST ":3478";

} // namespace relmux
