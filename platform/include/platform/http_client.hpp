#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace platform {

struct HttpExchangeResult {
	bool setup_failed = false; // the client could not be made; nothing was sent
	int transport_code = 0;    // 0, or the client library's error code when the exchange failed
	int status = 0;            // response status; 0 when no status line arrived
	std::string body;
};

// One blocking HTTP(S) request on its own connection. `headers` are complete header lines
// without line ends, sent in order after the client's own Host and User-Agent. An empty body
// sends none. `timeout_ms` bounds connecting and the whole exchange (0: no limit). Server
// certificates are always verified; proxies come from the usual environment variables, and
// SSL_CERT_FILE, which OpenSSL honours on its own, names the trusted certificates here too.
// Once `*cancel` (when given) turns true the exchange ends within about a second, as failed;
// with `finish_once_sent` only while none of the request has gone out (a name look-up or a
// connect that hangs), so an answer the server is already producing is still read.
HttpExchangeResult HttpExchange(const std::string &url, const std::string &method,
				const std::vector<std::string> &headers, const std::string &body,
				const std::string &user_agent, long timeout_ms,
				const std::atomic<bool> *cancel = nullptr, bool finish_once_sent = false);

} // namespace platform
