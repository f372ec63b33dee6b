/*
 * Splits a base URL plus path into scheme, host, port and path, and performs one blocking
 * control-plane request through the platform HTTP client. HttpRequest checks the URL with
 * ParseUrl, rebuilds a normalized URL from the result, adds the fixed headers and an optional
 * bearer token, and reduces the client's outcome to a status and body or to an error text. No
 * state is kept between calls.
 */
#include "services/account/http.hpp"

#include "platform/http_client.hpp"

#include <cctype>
#include <vector>

namespace relmux {

const char kUserAgent[] = "VivorovOdu-Desktop/1.2";
const char kProtocolVersion[] = "1.2";

namespace {

// The URL splitter fills fixed buffers of this many UTF-16 units, terminator included.
constexpr size_t kHostUnits = 512;
constexpr size_t kPathUnits = 2048;

// Counts UTF-16 units of UTF-8 text. Continuation bytes add nothing, a lead byte of 0xF0 or above
// needs a surrogate pair and adds 2, and any other byte adds 1. Example: "a", "é" and one
// four-byte emoji count 1 + 1 + 2 = 4.
size_t Utf16Units(const std::string &s)
{
	size_t units = 0;
	for (unsigned char c : s) {
		if ((c & 0xC0) == 0x80)
			continue;
		units += c >= 0xF0 ? 2 : 1;
	}
	return units;
}

// Only s is lower-cased, so prefix must already be written in lower case.
bool StartsWithNoCase(const std::string &s, const char *prefix)
{
	size_t i = 0;
	for (; prefix[i]; ++i) {
		if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
			return false;
	}
	return true;
}

} // namespace

ParsedUrl ParseUrl(const std::string &base_url, const std::string &path)
{
	ParsedUrl result;
	std::string url = base_url;
	if (url.rfind("wss://", 0) == 0)
		url.replace(0, 6, "https://");
	else if (url.rfind("ws://", 0) == 0)
		url.replace(0, 5, "http://");
	while (!url.empty() && url.back() == '/')
		url.pop_back();
	url += path;

	bool secure;
	size_t pos;
	if (StartsWithNoCase(url, "https://")) {
		secure = true;
		pos = 8;
	} else if (StartsWithNoCase(url, "http://")) {
		secure = false;
		pos = 7;
	} else {
		return result;
	}

	// When there is no '/', '?' or '#', the whole remainder is the authority and rest stays empty;
	// rest later becomes "/".
	size_t auth_end = url.find_first_of("/?#", pos);
	if (auth_end == std::string::npos)
		auth_end = url.size();
	std::string authority = url.substr(pos, auth_end - pos);
	std::string rest = url.substr(auth_end);
	if (size_t at = authority.rfind('@'); at != std::string::npos)
		authority.erase(0, at + 1);

	std::string host = authority;
	uint16_t port = secure ? 443 : 80;
	size_t colon = std::string::npos;
	// Brackets are stripped from an IPv6 literal. After ']' only ':' and a port may follow.
	if (!authority.empty() && authority[0] == '[') {
		size_t close = authority.find(']');
		if (close == std::string::npos)
			return result;
		host = authority.substr(1, close - 1);
		if (close + 1 < authority.size()) {
			if (authority[close + 1] != ':')
				return result;
			colon = close + 1;
		}
	} else {
		colon = authority.rfind(':');
		if (colon != std::string::npos)
			host = authority.substr(0, colon);
	}
	if (colon != std::string::npos) {
		std::string digits = authority.substr(colon + 1);
		if (!digits.empty()) {
			// Allowing at most five digits keeps stoul from overflowing; "99999" then fails the
			// 65535 bound.
			if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
				return result;
			unsigned long value = std::stoul(digits);
			if (value == 0 || value > 65535)
				return result;
			port = static_cast<uint16_t>(value);
		}
	}
	// Each limit keeps one unit for the terminator, so a 511-unit host passes and a 512-unit host
	// fails.
	if (Utf16Units(host) >= kHostUnits || Utf16Units(rest) >= kPathUnits)
		return result;

	result.host = host;
	result.path = rest.empty() ? "/" : rest;
	if (result.path[0] != '/')
		result.path.insert(0, "/");
	result.port = port;
	result.secure = secure;
	result.valid = !host.empty();
	return result;
}

HttpResponse HttpRequest(const std::string &base_url, const std::string &method, const std::string &path,
			 const std::string &body, const std::string &bearer_token, int timeout_ms,
			 const std::atomic<bool> *cancel, bool finish_once_sent)
{
	HttpResponse response;
	ParsedUrl parsed = ParseUrl(base_url, path);
	if (!parsed.valid) {
		response.error = "Invalid URL: " + base_url;
		return response;
	}
	// A host containing ':' can only be an IPv6 literal, so its brackets are put back. The port is
	// always written out.
	std::string host = parsed.host.find(':') != std::string::npos ? "[" + parsed.host + "]" : parsed.host;
	std::string url =
	    (parsed.secure ? "https://" : "http://") + host + ":" + std::to_string(parsed.port) + parsed.path;

	std::vector<std::string> headers = {"Content-Type: application/json", "Accept: application/json",
					    std::string("X-VivorovOdu-Protocol: ") + kProtocolVersion};
	if (!bearer_token.empty())
		headers.push_back("Authorization: Bearer " + bearer_token);

	platform::HttpExchangeResult r =
	    platform::HttpExchange(url, method, headers, body, kUserAgent, timeout_ms, cancel, finish_once_sent);
	if (r.setup_failed) {
		response.error = "HTTP client setup failed";
		return response;
	}
	if (r.status == 0) {
		response.error = "HTTP request error (" + std::to_string(static_cast<unsigned>(r.transport_code)) + ")";
		return response;
	}
	// A response arrived: its status and whatever body came are returned, even when the body
	// was cut short.
	response.status = r.status;
	response.body = std::move(r.body);
	return response;
}

} // namespace relmux
