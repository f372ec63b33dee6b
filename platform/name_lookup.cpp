/*
 * Runs getaddrinfo with a deadline and a cancel flag by starting it asynchronously through glibc's
 * getaddrinfo_a and polling in 20 ms slices. A lookup that is given up on is cancelled if
 * possible, or else parked in a global list. ReapAbandoned clears finished entries from that list
 * at the start of each later lookup, so a request's memory outlives the library's use of it.
 * ThreadSanitizer builds use a detached thread of their own instead, sharing an OwnLookup with the
 * caller through a shared_ptr.
 */
#include "platform/name_lookup.hpp"

#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(20);

// Everything the C library's lookup thread writes to lives here, on the heap, until it is done.
struct Request {
	std::string host;
	std::string service;
	addrinfo hints{};
	gaicb cb{};
	// The library reads the request through this one-entry array and writes into cb, and cb points
	// into host, service and hints, so a Request must stay at one address, which is why it is held
	// by unique_ptr.
	gaicb *list[1] = {&cb};
};

// Lookups given up on: freed once the library has finished them. Reachable from here, so a
// lookup still running at exit is not a leak.
std::mutex g_abandoned_mutex;
// Allocated and never destroyed, so no static destructor frees it while a library thread may still
// write into a parked request.
std::vector<std::unique_ptr<Request>> *g_abandoned = new std::vector<std::unique_ptr<Request>>;

void Free(Request &r)
{
	if (r.cb.ar_result)
		freeaddrinfo(r.cb.ar_result);
	r.cb.ar_result = nullptr;
}

void ReapAbandoned()
{
	std::lock_guard<std::mutex> lock(g_abandoned_mutex);
	auto &list = *g_abandoned;
	for (size_t i = 0; i < list.size();) {
		// Any state other than EAI_INPROGRESS means the library is finished with the request, so
		// its result can be freed.
		if (gai_error(&list[i]->cb) != EAI_INPROGRESS) {
			Free(*list[i]);
			list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
		} else {
			++i;
		}
	}
}

void Abandon(std::unique_ptr<Request> r)
{
	int state = gai_cancel(&r->cb);
	// When cancelled or already done, the request is no longer touched by the library; otherwise
	// it is still running and is parked until a later reap.
	if (state == EAI_CANCELED || state == EAI_ALLDONE) {
		Free(*r);
		return;
	}
	std::lock_guard<std::mutex> lock(g_abandoned_mutex);
	g_abandoned->push_back(std::move(r));
}

#if defined(__SANITIZE_THREAD__)
#define NORVANE_LOOKUP_ON_OWN_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVANE_LOOKUP_ON_OWN_THREAD 1
#endif
#endif

#ifdef NORVANE_LOOKUP_ON_OWN_THREAD
// ThreadSanitizer cannot follow the C library's own lookup thread (it crashes inside it), so its
// builds look up on a detached thread of ours; the product keeps the library's thread, which
// never runs code of a module that may be unloaded.
struct OwnLookup {
	std::mutex mutex;
	std::condition_variable cv;
	bool done = false;      // mutex
	bool abandoned = false; // mutex
	int rc = 0;
	addrinfo *result = nullptr;
	std::string host, service;
	addrinfo hints{};
};

int StartOwnLookup(const std::shared_ptr<OwnLookup> &l)
{
	try {
		std::thread([l] {
			addrinfo *res = nullptr;
			int rc = getaddrinfo(l->host.c_str(), l->service.c_str(), &l->hints, &res);
			std::lock_guard<std::mutex> lock(l->mutex);
			// The caller has left, so this thread frees the result itself and stores nothing.
			if (l->abandoned) {
				if (res)
					freeaddrinfo(res);
				return;
			}
			l->rc = rc;
			l->result = rc == 0 ? res : nullptr;
			l->done = true;
			l->cv.notify_all();
		}).detach();
	} catch (...) {
		return EAI_SYSTEM;
	}
	return 0;
}
#endif

} // namespace

LookupStatus LookupHost(const std::string &host, unsigned short port, int socktype, int family,
			std::chrono::milliseconds limit, const std::atomic<bool> *cancel,
			std::vector<ResolvedAddress> *out)
{
	out->clear();
#ifdef NORVANE_LOOKUP_ON_OWN_THREAD
	auto l = std::make_shared<OwnLookup>();
	l->host = host;
	l->service = std::to_string(port);
	l->hints.ai_family = family;
	l->hints.ai_socktype = socktype;
	// The service is always a decimal port, so AI_NUMERICSERV skips a services look-up.
	l->hints.ai_flags = AI_NUMERICSERV;
	if (StartOwnLookup(l) != 0)
		return LookupStatus::Failed;
	const auto until = std::chrono::steady_clock::now() + limit;
	std::unique_lock<std::mutex> lock(l->mutex);
	while (!l->done) {
		const bool cancelled = cancel && cancel->load();
		if (cancelled || std::chrono::steady_clock::now() >= until) {
			l->abandoned = true;
			return cancelled ? LookupStatus::Cancelled : LookupStatus::TimedOut;
		}
		l->cv.wait_for(lock, kPollSlice);
	}
	for (addrinfo *ai = l->result; ai; ai = ai->ai_next) {
		// Addresses larger than sockaddr_storage could not be copied, so they are skipped.
		if (ai->ai_addrlen > sizeof(sockaddr_storage))
			continue;
		ResolvedAddress a;
		std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
		a.length = ai->ai_addrlen;
		out->push_back(a);
	}
	if (l->result)
		freeaddrinfo(l->result);
	l->result = nullptr;
	return out->empty() ? LookupStatus::Failed : LookupStatus::Ok;
#else
	ReapAbandoned();
	auto r = std::make_unique<Request>();
	r->host = host;
	r->service = std::to_string(port);
	r->hints.ai_family = family;
	r->hints.ai_socktype = socktype;
	r->hints.ai_flags = AI_NUMERICSERV;
	r->cb.ar_name = r->host.c_str();
	r->cb.ar_service = r->service.c_str();
	r->cb.ar_request = &r->hints;
	sigevent none{};
	none.sigev_notify = SIGEV_NONE;
	// SIGEV_NONE means no signal or thread is raised on completion; progress is read by polling
	// gai_error.
	if (getaddrinfo_a(GAI_NOWAIT, r->list, 1, &none) != 0)
		return LookupStatus::Failed;

	const auto deadline = std::chrono::steady_clock::now() + limit;
	for (;;) {
		int state = gai_error(&r->cb);
		if (state != EAI_INPROGRESS) {
			// A finished lookup with an error frees any result and fails.
			if (state != 0) {
				Free(*r);
				return LookupStatus::Failed;
			}
			break;
		}
		if (cancel && cancel->load()) {
			Abandon(std::move(r));
			return LookupStatus::Cancelled;
		}
		auto now = std::chrono::steady_clock::now();
		if (now >= deadline) {
			Abandon(std::move(r));
			return LookupStatus::TimedOut;
		}
		auto wait = std::min<std::chrono::nanoseconds>(kPollSlice, deadline - now);
		// Splits the wait into seconds and nanoseconds: 20 ms gives {0, 20000000}.
		timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
		const gaicb *waiting[1] = {&r->cb};
		gai_suspend(waiting, 1, &ts);
	}
	for (addrinfo *ai = r->cb.ar_result; ai; ai = ai->ai_next) {
		if (ai->ai_addrlen > sizeof(sockaddr_storage))
			continue;
		ResolvedAddress a;
		std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
		a.length = ai->ai_addrlen;
		out->push_back(a);
	}
	Free(*r);
	return out->empty() ? LookupStatus::Failed : LookupStatus::Ok;
#endif
}

} // namespace platform
