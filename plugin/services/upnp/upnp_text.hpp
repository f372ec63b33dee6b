#pragma once

// Plain-text handling of what a UPnP gateway says: its SSDP answer, its device description and
// the URLs in them. Everything here is pure and bounded, because the gateway is outside input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relmux {

inline constexpr char kUpnpWanIpService[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr char kUpnpWanPppService[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr char kUpnpUserAgent[] = "VivorovOdu-UPNP/1.2";

// The one SSDP search we send (137 bytes, no terminating zero).
std::string_view UpnpSearchRequest();

// The LOCATION value of an SSDP answer, whatever the case of the header name; nullopt when there
// is none or it is empty.
std::optional<std::string> SsdpLocation(std::string_view answer);

// An http or https URL split into host, port and path as the HTTP layer sends it. The path keeps
// any query and is "/" when the URL has none.
struct UpnpUrl {
	std::string host;
	uint16_t port = 0;
	std::string path;
};

// Host names of 256 characters or more and paths of 1024 or more are refused, as are other
// schemes, bad ports and characters that cannot appear in a request line.
std::optional<UpnpUrl> CrackUpnpUrl(std::string_view url);

struct UpnpWanService {
	std::string control_url;  // absolute
	std::string service_type; // one of the two service URNs above
};

// The WAN connection service of a device description (the IP service wins over PPP) and its
// control URL, made absolute against the host and port the description came from.
std::optional<UpnpWanService> FindWanService(std::string_view description, const UpnpUrl &description_url);

// The SOAP body that asks for one UDP port, external equal to internal, forwarded to local_ip.
std::string AddPortMappingBody(const std::string &service_type, uint16_t port, const std::string &local_ip);

} // namespace relmux
