#pragma once

// The two HTTP exchanges the port mapper has with a gateway: always plain HTTP to the host and
// port given (whatever the scheme was), never through a proxy, never following a redirect, with
// 1.5 s for connecting and 4.5 s for the whole exchange.

#include "services/upnp/upnp_text.hpp"

#include <optional>
#include <string>
#include <vector>

namespace relmux {

// Largest device description kept; anything beyond is cut off as if the transfer had failed there.
inline constexpr size_t kUpnpMaxDescriptionBytes = 1 << 20;

// GET of url's path; body receives whatever arrived, whatever the status code (empty or partial on
// failure).
void UpnpHttpGet(const UpnpUrl &url, std::string *body);

// POST of body with the extra headers given ("Name: value", without line ends); the status code of
// the response, or nullopt when none arrived. The response body is not read.
std::optional<long> UpnpHttpPost(const UpnpUrl &url, const std::vector<std::string> &headers, const std::string &body);

} // namespace relmux
