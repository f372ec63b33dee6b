/*
 * Converts a ServiceSettings record to and from the vault's JSON plaintext. SerializeSettings
 * writes every field under a fixed key. ParseSettings fills a fresh record key by key, keeps the
 * stored control-plane URL and client id only when they pass checks against the built-in
 * constants, and assigns to *out only after every read succeeded. A malformed document or a value
 * of the wrong JSON type ends the parse with the library's message.
 */
#include "services/settings/vault_codec.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

namespace relmux {

namespace {

using nlohmann::json;

std::string ReadString(const json &doc, const char *key)
{
	// Gives "" for a missing key. A present non-string value, or a document that is not an object,
	// throws type_error, which ParseSettings catches.
	return doc.value(key, std::string());
}

// A JSON number (or boolean) cut to 16 bits without a range check; other types throw.
uint16_t ReadPort(const json &doc, const char *key, uint16_t fallback)
{
	auto it = doc.find(key);
	if (it == doc.end())
		return fallback;
	if (it->is_number_float()) {
		// Out-of-range floats have no defined integer value; cut through a 64-bit integer.
		double d = it->get<double>();
		// Examples: 3.9 gives 3, 70000.0 gives 4464 (70000 - 65536), and NaN or 1e19 gives 0.
		if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18)
			return 0;
		return static_cast<uint16_t>(static_cast<int64_t>(d));
	}
	if (it->is_number_unsigned())
		return static_cast<uint16_t>(it->get<uint64_t>());
	if (it->is_number_integer())
		return static_cast<uint16_t>(it->get<int64_t>());
	return it->get<uint16_t>(); // booleans give 0 or 1; anything else throws the type error
}

// Host of an "https://host" URL, split into its first label and what follows the second.
void SplitBuiltinHost(std::string *service, std::string *hosting_domain)
{
	std::string url = kBuiltinControlPlaneUrl;
	size_t start = url.find("://");
	std::string host = start == std::string::npos ? url : url.substr(start + 3);
	host = host.substr(0, host.find_first_of("/:"));
	size_t first = host.find('.');
	size_t second = first == std::string::npos ? std::string::npos : host.find('.', first + 1);
	*service = host.substr(0, first);
	*hosting_domain = second == std::string::npos ? std::string() : host.substr(second + 1);
}

bool AcceptControlPlaneUrl(const std::string &url)
{
	// Worked out once, on first use, from the built-in URL.
	static const auto parts = [] {
		std::pair<std::string, std::string> p;
		SplitBuiltinHost(&p.first, &p.second);
		return p;
	}();
	const std::string &service = parts.first;
	const std::string &hosting_domain = parts.second;
	if (url.rfind("https://", 0) != 0)
		return false;
	if (url.find(hosting_domain) == std::string::npos)
		return true;
	return url.find(service) != std::string::npos;
}

bool AcceptClientId(const std::string &id)
{
	static const std::string builtin = kBuiltinDesktopClientId;
	// Everything up to and including the first '-'. With no '-', npos + 1 wraps to 0 and the
	// prefix is empty.
	static const std::string project_prefix = builtin.substr(0, builtin.find('-') + 1);
	static const std::string client_part = builtin.substr(project_prefix.size(), 32);
	if (id.empty())
		return false;
	// An id starting with the built-in project prefix must contain the built-in client part; ids
	// with another start pass. An empty prefix matches every id.
	return !(id.find(client_part) == std::string::npos && id.rfind(project_prefix, 0) == 0);
}

} // namespace

std::string SerializeSettings(const ServiceSettings &s)
{
	// nlohmann's default object keeps keys in a std::map: ascending byte order at every level.
	json doc = {
	    {"access_token", s.access_token},
	    {"control_plane_url", s.control_plane_url},
	    {"custom_turn_credential", s.custom_turn_credential},
	    {"custom_turn_url", s.custom_turn_url},
	    {"custom_turn_username", s.custom_turn_username},
	    {"desktop_google_client_id", s.desktop_google_client_id},
	    {"device_id", s.device_id},
	    {"display_name", s.display_name},
	    {"email", s.email},
	    {"enable_upnp", s.enable_upnp},
	    {"google_sub", s.google_sub},
	    {"refresh_token", s.refresh_token},
	    {"stun_urls", s.stun_urls},
	    {"udp_port_max", s.udp_port_max},
	    {"udp_port_min", s.udp_port_min},
	};
	// dump() without indent gives compact JSON and leaves non-ASCII characters as raw UTF-8.
	return doc.dump();
}

bool ParseSettings(const std::string &text, ServiceSettings *out, std::string *error)
{
	if (!out)
		return false;
	try {
		// No callback, exceptions on, comments not ignored: JSON containing comments is a parse
		// error.
		json doc = json::parse(text, nullptr, true, false);
		// Starting fresh means a rejected URL or client id keeps the record's default, not the
		// caller's old value.
		ServiceSettings s;
		std::string url = ReadString(doc, "control_plane_url");
		if (AcceptControlPlaneUrl(url))
			s.control_plane_url = std::move(url);
		std::string client_id = ReadString(doc, "desktop_google_client_id");
		if (AcceptClientId(client_id))
			s.desktop_google_client_id = std::move(client_id);
		s.device_id = ReadString(doc, "device_id");
		s.access_token = ReadString(doc, "access_token");
		s.refresh_token = ReadString(doc, "refresh_token");
		s.google_sub = ReadString(doc, "google_sub");
		s.email = ReadString(doc, "email");
		s.display_name = ReadString(doc, "display_name");
		s.custom_turn_url = ReadString(doc, "custom_turn_url");
		s.custom_turn_username = ReadString(doc, "custom_turn_username");
		s.custom_turn_credential = ReadString(doc, "custom_turn_credential");
		// Defaults 50000 and 50100 apply only to missing keys. Nothing here checks that min is at
		// most max.
		s.udp_port_min = ReadPort(doc, "udp_port_min", 50000);
		s.udp_port_max = ReadPort(doc, "udp_port_max", 50100);
		// A present enable_upnp that is not a boolean throws instead of falling back to false.
		s.enable_upnp = doc.value("enable_upnp", false);
		// A non-array is ignored, non-string items are dropped, and a list left empty keeps the
		// record's default.
		if (auto it = doc.find("stun_urls"); it != doc.end() && it->is_array()) {
			std::vector<std::string> urls;
			for (const auto &item : *it) {
				if (item.is_string())
					urls.push_back(item.get<std::string>());
			}
			if (!urls.empty())
				s.stun_urls = std::move(urls);
		}
		*out = std::move(s);
		return true;
	} catch (const json::exception &e) {
		if (error)
			*error = e.what();
		return false;
	}
}

} // namespace relmux
