/*
 * Performs one blocking libcurl request per call. HttpExchange builds an easy handle and a header
 * list. It resolves the host itself through PreResolve and LookupHost, so a hung DNS server obeys
 * the time-out and the cancel flag, pins that answer with CURLOPT_RESOLVE, and then runs the
 * transfer. A CancelCheck on HttpExchange's stack is handed to AbortWhenCancelled, which libcurl
 * polls during the transfer. The body accumulates through AppendBody into the result, and failures
 * show as setup_failed or as a libcurl code in transport_code.
 */
#include "platform/http_client.hpp"

#include "platform/name_lookup.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace platform {

namespace {

struct EasyFree {
	void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
	void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

bool GlobalInit()
{
	// As a function-local static, curl_global_init runs once, on first use, and every later call
	// reuses its outcome.
	static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
	return ok;
}

size_t AppendBody(char *data, size_t size, size_t count, void *user)
{
	static_cast<std::string *>(user)->append(data, size * count);
	// Returning the full byte count tells libcurl the chunk was taken; any other value would abort
	// the transfer.
	return size * count;
}

struct CancelCheck {
	const std::atomic<bool> *cancel;
	bool finish_once_sent;
};

// Non-zero aborts the transfer. libcurl calls it at least once a second while it connects and
// transfers (not inside its own name look-up, which it waits out even when aborted).
int AbortWhenCancelled(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
{
	const auto *check = static_cast<const CancelCheck *>(user);
	if (!check->cancel->load())
		return 0;
	// With finish_once_sent, cancellation is ignored once any upload bytes have been counted, so
	// the transfer runs on; otherwise a set flag aborts it.
	return check->finish_once_sent && ulnow > 0 ? 0 : 1;
}

bool ProxyFromEnvironment()
{
	for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
		const char *v = std::getenv(name);
		if (v && *v)
			return true;
	}
	return false;
}

// The URL's host looked up here, bounded and cancellable, as a CURLOPT_RESOLVE entry: libcurl's
// own look-up waits for a DNS server that never answers (its time-out included) and cannot be
// cut short. Empty with CURLE_OK when libcurl is to look up itself (an address literal, a proxy).
CURLcode PreResolve(const std::string &url, long timeout_ms, const std::atomic<bool> *cancel, std::string *entry)
{
	entry->clear();
	// With a proxy configured, libcurl connects to the proxy rather than the URL's host, so no
	// entry is made.
	if (ProxyFromEnvironment())
		return CURLE_OK;
	std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
	if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
		return CURLE_OK;
	char *host_raw = nullptr, *port_raw = nullptr;
	if (curl_url_get(u.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK)
		return CURLE_OK;
	std::string host = host_raw;
	curl_free(host_raw);
	if (curl_url_get(u.get(), CURLUPART_PORT, &port_raw, CURLU_DEFAULT_PORT) != CURLUE_OK)
		return CURLE_OK;
	const unsigned long port = std::strtoul(port_raw, nullptr, 10);
	curl_free(port_raw);
	in6_addr literal{};
	// Address literals and bracketed hosts need no look-up, and an out-of-range port could not
	// form a valid entry; each of these returns an empty entry.
	if (host.empty() || host.front() == '[' || inet_pton(AF_INET, host.c_str(), &literal) == 1 ||
	    inet_pton(AF_INET6, host.c_str(), &literal) == 1 || port == 0 || port > 65535)
		return CURLE_OK;
	// Zero means no limit, so the look-up is bounded by 24 hours instead.
	const auto limit = std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 24L * 3600 * 1000);
	std::vector<ResolvedAddress> found;
	switch (LookupHost(host, static_cast<unsigned short>(port), SOCK_STREAM, AF_UNSPEC, limit, cancel, &found)) {
	case LookupStatus::Ok:
		break;
	case LookupStatus::Cancelled:
		return CURLE_ABORTED_BY_CALLBACK;
	case LookupStatus::TimedOut:
		return CURLE_OPERATION_TIMEDOUT;
	case LookupStatus::Failed:
		return CURLE_COULDNT_RESOLVE_HOST;
	}
	std::string list;
	for (const ResolvedAddress &a : found) {
		char text[INET6_ADDRSTRLEN] = {};
		const void *raw =
		    a.addr.ss_family == AF_INET6
			? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr)
			: static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr);
		if (!inet_ntop(a.addr.ss_family, raw, text, sizeof(text)))
			continue;
		if (!list.empty())
			list += ",";
		list += a.addr.ss_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
	}
	// Every address failed to format, so nothing could be pinned.
	if (list.empty())
		return CURLE_COULDNT_RESOLVE_HOST;
	*entry = host + ":" + std::to_string(port) + ":" + list;
	return CURLE_OK;
}

} // namespace

HttpExchangeResult HttpExchange(const std::string &url, const std::string &method,
				const std::vector<std::string> &headers, const std::string &body,
				const std::string &user_agent, long timeout_ms, const std::atomic<bool> *cancel,
				bool finish_once_sent)
{
	CancelCheck check{cancel, finish_once_sent};
	HttpExchangeResult result;
	std::unique_ptr<CURL, EasyFree> easy(GlobalInit() ? curl_easy_init() : nullptr);
	if (!easy) {
		result.setup_failed = true;
		return result;
	}
	CURL *c = easy.get();

	std::unique_ptr<curl_slist, SlistFree> list;
	for (const auto &line : headers) {
		// curl_slist_append returns the list head, which after the first append is the pointer
		// already owned; releasing before reset keeps reset from freeing the list it is handed
		// back.
		curl_slist *next = curl_slist_append(list.get(), line.c_str());
		if (!next) {
			result.setup_failed = true;
			return result;
		}
		(void)list.release();
		list.reset(next);
	}
	// No "Expect: 100-continue" round trip: the request carries only what the caller asked for.
	if (curl_slist *next = curl_slist_append(list.get(), "Expect:")) {
		(void)list.release();
		list.reset(next);
	} else {
		result.setup_failed = true;
		return result;
	}

	// Negative time-outs are treated as zero, which libcurl takes as no limit.
	if (timeout_ms < 0)
		timeout_ms = 0;
	// Only http and https are allowed. NOSIGNAL keeps libcurl from using signals for time-outs in
	// a multithreaded process, and both the peer and host checks are on.
	bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody) == CURLE_OK &&
		  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body) == CURLE_OK;
	// An empty body sets no POST fields, so only the custom method shapes the request.
	if (ok && !body.empty())
		ok = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
			 CURLE_OK &&
		     curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
	// OpenSSL reads SSL_CERT_FILE for its default trust store; libcurl names its bundle at build
	// time, so pass the same file on.
	if (const char *ca = std::getenv("SSL_CERT_FILE"); ok && ca && *ca)
		ok = curl_easy_setopt(c, CURLOPT_CAINFO, ca) == CURLE_OK;
	if (ok && cancel)
		ok = curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled) == CURLE_OK &&
		     curl_easy_setopt(c, CURLOPT_XFERINFODATA, &check) == CURLE_OK &&
		     curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
	if (!ok) {
		result.setup_failed = true;
		return result;
	}
	// A flag that is already set skips the look-up and the transfer and reports an abort.
	if (cancel && cancel->load()) {
		result.transport_code = CURLE_ABORTED_BY_CALLBACK;
		return result;
	}
	const auto started = std::chrono::steady_clock::now();
	std::string resolve_entry;
	if (CURLcode lookup = PreResolve(url, timeout_ms, cancel, &resolve_entry); lookup != CURLE_OK) {
		result.transport_code = static_cast<int>(lookup);
		return result;
	}
	std::unique_ptr<curl_slist, SlistFree> resolve;
	if (!resolve_entry.empty()) {
		resolve.reset(curl_slist_append(nullptr, resolve_entry.c_str()));
		if (!resolve || curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get()) != CURLE_OK) {
			result.setup_failed = true;
			return result;
		}
	}
	// Example: a 5000 ms limit and a 1200 ms look-up leave 3800 ms; a look-up that used up the
	// whole limit still leaves 1 ms, since zero would mean no limit.
	if (timeout_ms > 0) {
		// One limit for the look-up and the exchange together.
		const long spent = static_cast<long>(
		    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
			.count());
		const long left = std::max(1L, timeout_ms - spent);
		curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, left);
		curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
	}

	CURLcode rc = curl_easy_perform(c);
	long status = 0;
	// Status stays 0 when no response line arrived; a transport error and a status can both be
	// set.
	curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
	result.status = static_cast<int>(status);
	if (rc != CURLE_OK)
		result.transport_code = static_cast<int>(rc);
	return result;
}

} // namespace platform
