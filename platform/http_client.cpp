#include "platform/http_client.hpp"

#include <curl/curl.h>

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
	static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
	return ok;
}

size_t AppendBody(char *data, size_t size, size_t count, void *user)
{
	static_cast<std::string *>(user)->append(data, size * count);
	return size * count;
}

struct CancelCheck {
	const std::atomic<bool> *cancel;
	bool finish_once_sent;
};

// Non-zero aborts the transfer. libcurl calls it at least once a second, also while it waits
// for a name look-up or a connect.
int AbortWhenCancelled(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
{
	const auto *check = static_cast<const CancelCheck *>(user);
	if (!check->cancel->load())
		return 0;
	return check->finish_once_sent && ulnow > 0 ? 0 : 1;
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

	if (timeout_ms < 0)
		timeout_ms = 0;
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
	if (cancel && cancel->load()) {
		result.transport_code = CURLE_ABORTED_BY_CALLBACK;
		return result;
	}

	CURLcode rc = curl_easy_perform(c);
	long status = 0;
	curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
	result.status = static_cast<int>(status);
	if (rc != CURLE_OK)
		result.transport_code = static_cast<int>(rc);
	return result;
}

} // namespace platform
