#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace relmux {

// User agent of every HTTP and WebSocket session.
extern const char kUserAgent[];
// Protocol version spoken to the control plane, sent in "X-VivorovOdu-Protocol".
extern const char kProtocolVersion[];

struct ParsedUrl {
	std::string host;
	std::string path; // with any query; at least "/" after a successful parse
	uint16_t port = 443;
	bool secure = true;
	bool valid = false;
};

struct HttpResponse {
	int status = 0;    // 0 when no response arrived
	std::string body;  // exactly as received
	std::string error; // empty unless the request could not be carried out
};

// Splits base_url + path ("wss://" counts as https, "ws://" as http; trailing "/" of the base
// are dropped). `valid` is false when no host comes out.
ParsedUrl ParseUrl(const std::string &base_url, const std::string &path);

// One blocking request with the control-plane headers. An empty body sends none, an empty
// token sends no Authorization. `timeout_ms` bounds connecting and the whole exchange; once
// `*cancel` (when given) turns true the exchange is abandoned within about a second, with
// `finish_once_sent` only while none of the request has gone out.
HttpResponse HttpRequest(const std::string &base_url, const std::string &method, const std::string &path,
			 const std::string &body, const std::string &bearer_token, int timeout_ms,
			 const std::atomic<bool> *cancel = nullptr, bool finish_once_sent = false);

} // namespace relmux
