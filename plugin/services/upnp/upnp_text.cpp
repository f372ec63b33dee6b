/*
 * Turns a UPnP gateway's text into values the request layer can use: the fixed SSDP search, the
 * LOCATION header of the answer, URLs split into host, port and path, the WAN service's control
 * URL in a device description, and the AddPortMapping SOAP body. The parts chain: SsdpLocation on
 * the answer, CrackUpnpUrl on that location, FindWanService on the fetched description with the
 * cracked URL as its base, then AddPortMappingBody per port. No function keeps state, and each
 * parser returns nullopt rather than a partial result.
 */
#include "services/upnp/upnp_text.hpp"

#include <algorithm>
#include <cctype>

namespace relmux {

namespace {

// Sent to the SSDP multicast group; MX: 1 lets devices wait up to one second before answering, and
// ST limits answers to Internet gateway devices.
constexpr std::string_view kSearchRequest = "M-SEARCH * HTTP/1.1\r\n"
					    "HOST: 239.255.255.250:1900\r\n"
					    "MAN: \"ssdp:discover\"\r\n"
					    "MX: 1\r\n"
					    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
					    "\r\n";
// Pins the request to the byte count the header promises, so an edit to the text fails to compile.
static_assert(kSearchRequest.size() == 137);

// Limits of the buffers the request layer keeps for a URL's parts (each with room for a zero).
constexpr size_t kMaxHostChars = 255;
constexpr size_t kMaxPathChars = 1023;

char LowerAscii(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the text side is lowered, so prefix must already be lowercase.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
	if (text.size() < prefix.size()) {
		return false;
	}
	for (size_t i = 0; i < prefix.size(); ++i) {
		if (LowerAscii(text[i]) != prefix[i]) {
			return false;
		}
	}
	return true;
}

bool IsHostNameChar(char c)
{
	return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsIpv6LiteralChar(char c)
{
	return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// Bytes that would break or extend an HTTP request line.
bool IsRequestLineSafe(std::string_view text)
{
	return std::none_of(text.begin(), text.end(), [](char c) {
		auto u = static_cast<unsigned char>(c);
		// Rejects space, control bytes and DEL; bytes of 0x80 and above pass.
		return u <= 0x20 || u == 0x7f;
	});
}

// Five digits at most keep value well inside uint32_t before the range check; "08080" gives 8080,
// while "0" and "70000" give nullopt.
std::optional<uint16_t> ParsePort(std::string_view digits)
{
	if (digits.empty() || digits.size() > 5) {
		return std::nullopt;
	}
	uint32_t value = 0;
	for (char c : digits) {
		if (c < '0' || c > '9') {
			return std::nullopt;
		}
		value = value * 10 + static_cast<uint32_t>(c - '0');
	}
	if (value == 0 || value > 65535) {
		return std::nullopt;
	}
	return static_cast<uint16_t>(value);
}

} // namespace

std::string_view UpnpSearchRequest()
{
	return kSearchRequest;
}

std::optional<std::string> SsdpLocation(std::string_view answer)
{
	// LowerAscii maps byte for byte, so an offset found in lowered indexes the same character in
	// answer.
	std::string lowered(answer);
	std::transform(lowered.begin(), lowered.end(), lowered.begin(), LowerAscii);
	static constexpr std::string_view kHeader = "location:";
	size_t pos = lowered.find(kHeader);
	if (pos == std::string::npos) {
		return std::nullopt;
	}
	pos += kHeader.size();
	// Only spaces are skipped; a value that runs to the end of the answer without CR or LF is
	// taken whole.
	while (pos < answer.size() && answer[pos] == ' ') {
		++pos;
	}
	size_t end = answer.find_first_of("\r\n", pos);
	if (end == std::string_view::npos) {
		end = answer.size();
	}
	if (end == pos) {
		return std::nullopt;
	}
	return std::string(answer.substr(pos, end - pos));
}

std::optional<UpnpUrl> CrackUpnpUrl(std::string_view url)
{
	UpnpUrl out;
	std::string_view rest;
	if (StartsWithNoCase(url, "http://")) {
		out.port = 80;
		rest = url.substr(7);
	} else if (StartsWithNoCase(url, "https://")) {
		out.port = 443;
		rest = url.substr(8);
	} else {
		return std::nullopt;
	}

	size_t authority_end = rest.find_first_of("/?#");
	if (authority_end == std::string_view::npos) {
		authority_end = rest.size();
	}
	std::string_view authority = rest.substr(0, authority_end);
	std::string_view path = rest.substr(authority_end);
	path = path.substr(0, path.find('#'));

	// User information is not used.
	size_t at = authority.rfind('@');
	if (at != std::string_view::npos) {
		authority = authority.substr(at + 1);
	}

	std::string_view host;
	std::string_view after_host;
	if (!authority.empty() && authority.front() == '[') {
		size_t close = authority.find(']');
		// Refuses a missing closing bracket and the empty literal "[]"; the host keeps its
		// brackets.
		if (close == std::string_view::npos || close < 2) {
			return std::nullopt;
		}
		host = authority.substr(0, close + 1);
		if (!std::all_of(host.begin() + 1, host.end() - 1, IsIpv6LiteralChar)) {
			return std::nullopt;
		}
		after_host = authority.substr(close + 1);
	} else {
		// The first colon ends the host name; "gw:" with nothing after it keeps the scheme's
		// default port.
		size_t colon = authority.find(':');
		host = authority.substr(0, colon);
		after_host = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
		if (!std::all_of(host.begin(), host.end(), IsHostNameChar)) {
			return std::nullopt;
		}
	}
	// An empty host passes the character checks above, since all_of over nothing is true, so it is
	// refused here.
	if (host.empty() || host.size() > kMaxHostChars) {
		return std::nullopt;
	}
	if (!after_host.empty()) {
		if (after_host.front() != ':') {
			return std::nullopt;
		}
		if (after_host.size() > 1) {
			std::optional<uint16_t> port = ParsePort(after_host.substr(1));
			if (!port) {
				return std::nullopt;
			}
			out.port = *port;
		}
	}

	out.host = std::string(host);
	// A path without a leading slash, including an empty one or a bare query, gets one.
	out.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
	if (out.path.size() > kMaxPathChars || !IsRequestLineSafe(out.path)) {
		return std::nullopt;
	}
	return out;
}

std::optional<UpnpWanService> FindWanService(std::string_view description, const UpnpUrl &description_url)
{
	UpnpWanService out;
	// The IP service wins wherever it appears, even after a PPP one; PPP is looked for only when
	// IP is absent.
	size_t service_pos = description.find(kUpnpWanIpService);
	out.service_type = kUpnpWanIpService;
	if (service_pos == std::string_view::npos) {
		service_pos = description.find(kUpnpWanPppService);
		out.service_type = kUpnpWanPppService;
	}
	if (service_pos == std::string_view::npos) {
		return std::nullopt;
	}

	static constexpr std::string_view kOpen = "<controlURL>";
	static constexpr std::string_view kClose = "</controlURL>";
	// The first control URL after the service type is taken, so one belonging to an earlier
	// service is skipped.
	size_t open = description.find(kOpen, service_pos);
	if (open == std::string_view::npos) {
		return std::nullopt;
	}
	size_t start = open + kOpen.size();
	// The closing tag is looked for after the opening one, so the path is never a negative span.
	size_t close = description.find(kClose, start);
	if (close == std::string_view::npos || close == start) {
		return std::nullopt;
	}
	std::string_view path = description.substr(start, close - start);

	if (path.substr(0, 4) == "http") {
		out.control_url = std::string(path);
	} else {
		out.control_url = "http://" + description_url.host + ":" + std::to_string(description_url.port);
		// path is never empty here, since close == start was refused, so front() is valid.
		if (path.front() != '/') {
			out.control_url += '/';
		}
		out.control_url += path;
	}
	return out;
}

std::string AddPortMappingBody(const std::string &service_type, uint16_t port, const std::string &local_ip)
{
	const std::string port_text = std::to_string(port);
	std::string body;
	body.reserve(640);
	body += "<?xml version=\"1.0\"?>";
	body += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
		"s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
	body += "<s:Body>";
	body += "<u:AddPortMapping xmlns:u=\"" + service_type + "\">";
	body += "<NewRemoteHost></NewRemoteHost>";
	// External and internal ports are the same number.
	body += "<NewExternalPort>" + port_text + "</NewExternalPort>";
	body += "<NewProtocol>UDP</NewProtocol>";
	body += "<NewInternalPort>" + port_text + "</NewInternalPort>";
	body += "<NewInternalClient>" + local_ip + "</NewInternalClient>";
	body += "<NewEnabled>1</NewEnabled>";
	body += "<NewPortMappingDescription>Vivorov Odu Studio UDP</NewPortMappingDescription>";
	// A one-hour lease, in seconds.
	body += "<NewLeaseDuration>3600</NewLeaseDuration>";
	body += "</u:AddPortMapping></s:Body></s:Envelope>";
	return body;
}

} // namespace relmux
