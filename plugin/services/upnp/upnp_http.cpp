/*
 * Performs the port mapper's two libcurl exchanges with a gateway, each on a fresh easy handle
 * from NewHandle with its timeouts, no proxy and no redirects, plus a header list from
 * BaseHeaders. UpnpHttpGet collects the description through KeepCapped, which stops the transfer
 * at the size cap, and ignores curl's result. UpnpHttpPost aborts at the first body byte through
 * StopAtBody and reports only the status code.
 */
#include "services/upnp/upnp_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace relmux {

namespace {

// A gateway gets 1.5 s for each phase a request waits in: connecting, sending, answering.
constexpr long kPhaseTimeoutMs = 1500;
// 4.5 s for the whole transfer, the sum of the three phases.
constexpr long kRequestTimeoutMs = 3 * kPhaseTimeoutMs;

struct CurlDeleter {
	void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
	void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

CurlPtr NewHandle(const UpnpUrl &url)
{
	static std::once_flag init_once;
	// curl_global_init is not thread-safe and mapping runs on detached threads, so it runs once
	// per process.
	std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

	CurlPtr curl(curl_easy_init());
	if (!curl) {
		return nullptr;
	}
	const std::string full = "http://" + url.host + ":" + std::to_string(url.port) + url.path;
	CURL *h = curl.get();
	if (curl_easy_setopt(h, CURLOPT_URL, full.c_str()) != CURLE_OK ||
	    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") != CURLE_OK) {
		return nullptr;
	}
	// PATH_AS_IS sends the path without curl collapsing /../ parts; an empty PROXY string turns
	// proxies off even when proxy environment variables are set; NOSIGNAL keeps timeouts from
	// using signals on these worker threads.
	curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
	curl_easy_setopt(h, CURLOPT_PROXY, "");
	curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
	curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kPhaseTimeoutMs);
	curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
	curl_easy_setopt(h, CURLOPT_USERAGENT, kUpnpUserAgent);
	return curl;
}

// Headers curl would add on its own that the gateway should not see.
SlistPtr BaseHeaders()
{
	// An empty value after the colon removes a header curl would otherwise send: Accept on every
	// request, Expect: 100-continue on POSTs.
	curl_slist *list = curl_slist_append(nullptr, "Accept:");
	curl_slist *with_expect = list ? curl_slist_append(list, "Expect:") : nullptr;
	if (!with_expect) {
		curl_slist_free_all(list);
		return nullptr;
	}
	return SlistPtr(with_expect);
}

size_t KeepCapped(char *data, size_t size, size_t count, void *user)
{
	auto *body = static_cast<std::string *>(user);
	const size_t bytes = size * count;
	// Example: with 1,048,000 bytes kept and a 1,000-byte chunk, room is 576, so 576 bytes are
	// appended and 0 returned; curl then aborts with a write error and the body ends at exactly 1
	// MiB.
	const size_t room = kUpnpMaxDescriptionBytes - body->size();
	if (bytes > room) {
		body->append(data, room);
		return 0; // ends the transfer; what arrived is kept
	}
	body->append(data, bytes);
	return bytes;
}

// Reaching the body means the status line and headers are complete; returning 0 aborts the
// transfer so the body is never downloaded.
size_t StopAtBody(char *, size_t, size_t, void *user)
{
	*static_cast<bool *>(user) = true;
	return 0;
}

} // namespace

void UpnpHttpGet(const UpnpUrl &url, std::string *body)
{
	CurlPtr curl = NewHandle(url);
	SlistPtr headers = BaseHeaders();
	if (!curl || !headers) {
		return;
	}
	curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, KeepCapped);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, body);
	// The result is ignored: body holds whatever arrived, and FindWanService decides whether it is
	// usable.
	curl_easy_perform(curl.get());
}

std::optional<long> UpnpHttpPost(const UpnpUrl &url, const std::vector<std::string> &headers, const std::string &body)
{
	CurlPtr curl = NewHandle(url);
	SlistPtr list = BaseHeaders();
	if (!curl || !list) {
		return std::nullopt;
	}
	for (const std::string &header : headers) {
		// curl_slist_append returns the same head when it succeeds, so list keeps owning the grown
		// list; on failure list still owns what it had.
		curl_slist *grown = curl_slist_append(list.get(), header.c_str());
		if (!grown) {
			return std::nullopt;
		}
	}
	bool body_started = false;
	CURL *h = curl.get();
	curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
	curl_easy_setopt(h, CURLOPT_POST, 1L);
	curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
	curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
	curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, StopAtBody);
	curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_started);

	CURLcode result = curl_easy_perform(h);
	// A write error after the body started is StopAtBody's abort, not a failed exchange.
	if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && body_started)) {
		return std::nullopt;
	}
	long status = 0;
	// Status 0 means no response line was received.
	if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
		return std::nullopt;
	}
	return status;
}

} // namespace relmux
