/*
 * Defines the user-agent and protocol-version strings sent on requests.
 */
#include "services/http.hpp"

namespace relmux {

const char kUserAgent[] = "VivorovOdu-Desktop/1.2";
const char kProtocolVersion[] = "1.2";

} // namespace relmux
