#include "peer/peer_settings.hpp"

#include "peer/candidate_filter.hpp"

#include <cstring>

namespace relmux {

int32_t NormalizeRotation(int32_t degrees)
{
	int32_t r = degrees % 360;
	r = (r + 360) % 360;
	return ((r + 45) / 90 * 90) % 360;
}

std::optional<int> JitterPresetDelayMs(int32_t preset)
{
	switch (preset) {
	case 0:
		return 15;
	case 1:
		return 35;
	case 2:
		return 60;
	default:
		return std::nullopt;
	}
}

namespace {

bool StartsWith(const std::string &s, const char *prefix)
{
	return s.rfind(prefix, 0) == 0;
}

// Percent-encodes everything but unreserved characters, so ':' and '@' in credentials survive.
std::string EscapeUserInfo(const char *text)
{
	static const char kHex[] = "0123456789ABCDEF";
	std::string out;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
		const unsigned char c = *p;
		if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
		    c == '.' || c == '_' || c == '~') {
			out += static_cast<char>(c);
		} else {
			out += '%';
			out += kHex[c >> 4];
			out += kHex[c & 15];
		}
	}
	return out;
}

} // namespace

IceServerUrls ConvertIceServers(const relmux_ice_server_t *servers, size_t count, int32_t network_mode)
{
	IceServerUrls urls;
	if (network_mode == kNetworkLanOnly || !servers)
		return urls;
	for (size_t i = 0; i < count; ++i) {
		const relmux_ice_server_t &s = servers[i];
		if (!s.url || !*s.url)
			continue;
		std::string url = s.url;
		if (StartsWith(url, "stun:") || StartsWith(url, "stuns:")) {
			const size_t colon = url.find(':');
			std::string rest = url.substr(colon + 1);
			if (StartsWith(rest, "//"))
				rest.erase(0, 2);
			if (!rest.empty())
				urls.stun.push_back("stun://" + rest);
		} else if (StartsWith(url, "turn:") || StartsWith(url, "turns:")) {
			const size_t colon = url.find(':');
			const std::string scheme = url.substr(0, colon);
			std::string rest = url.substr(colon + 1);
			if (StartsWith(rest, "//"))
				rest.erase(0, 2);
			if (rest.empty())
				continue;
			std::string userinfo;
			if (s.username || s.credential) {
				userinfo = EscapeUserInfo(s.username ? s.username : "") + ":" +
					   EscapeUserInfo(s.credential ? s.credential : "") + "@";
			}
			urls.turn.push_back(scheme + "://" + userinfo + rest);
		}
	}
	return urls;
}

bool PortRangeApplies(uint16_t min_port, uint16_t max_port)
{
	return min_port != 0 && max_port >= min_port;
}

} // namespace relmux
