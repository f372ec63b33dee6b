/*
 * Runs a browser sign-in with PKCE: a loopback listener on a free port receives the redirect, the
 * system browser is sent to the authorization URL, and the one callback it makes is answered with
 * a success or failure page. The returned code and the verifier are then exchanged with the
 * control plane, and the tokens, user fields and STUN URLs are parsed into an AuthResult.
 * SignInCancel carries a flag and an eventfd, and WaitReadable watches both so that every wait can
 * end early. Each failure returns through Fail with a message, and ok is set only after the whole
 * answer has parsed.
 */
#include "services/account/google_sign_in.hpp"

#include "platform/process.hpp"
#include "services/account/http.hpp"
#include "services/settings/identifiers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#ifndef NORVANE_AUTH_ORIGIN
#error "NORVANE_AUTH_ORIGIN must be set by the build"
#endif

namespace relmux {

namespace {

// Bounds the code exchange request to the control plane.
constexpr int kExchangeTimeoutMs = 10000;
// The browser's request is read once; a peer that connects and never sends is not waited for forever.
constexpr int kCallbackReceiveTimeoutSeconds = 10;

// The wait for the browser callback, two minutes unless changed; it is atomic because the setter
// below may store it while a sign-in reads it.
std::atomic<long long> g_callback_wait_ms{120000};

// A complete raw HTTP response that is written to the browser as-is; Connection: close matches the
// socket being closed right after the send.
const char kFailurePage[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Vivorov Odu</title><style>"
    "body{margin:0;padding:48px;background:#0F0F0F;color:#EDEDED;font-family:'Segoe UI',sans-serif;}"
    ".card{max-width:460px;margin:0 auto;background:#17171A;border:1px solid #2A2A2E;border-radius:14px;"
    "padding:32px;}"
    "h1{font-size:18px;color:#EF4444;margin:0 0 12px 0;}"
    "p{color:#CBD5E1;margin:0;}"
    "</style></head><body><div class=\"card\">"
    "<h1>Sign-in Canceled or Failed</h1>"
    "<p>Return to Vivorov Odu to retry.</p>"
    "</div></body></html>";

// Sent only when the callback carries a code and no error parameter.
const char kSuccessPage[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Vivorov Odu</title><style>"
    "body{margin:0;padding:48px;background:#0F0F0F;color:#EDEDED;font-family:'Segoe UI',sans-serif;}"
    ".card{max-width:460px;margin:0 auto;background:#17171A;border:1px solid #2A2A2E;border-radius:14px;"
    "padding:32px;}"
    ".brand{display:flex;align-items:center;gap:12px;margin-bottom:24px;}"
    ".name{font-size:19px;font-weight:bold;}"
    ".maker{font-size:12px;color:#9CA3AF;}"
    "h1{font-size:18px;color:#FF8A3D;margin:0 0 12px 0;}"
    "p{color:#CBD5E1;line-height:1.5;margin:0;}"
    "</style></head><body><div class=\"card\">"
    "<div class=\"brand\">"
    "<svg width=\"36\" height=\"36\" viewBox=\"0 0 36 36\" xmlns=\"http://www.w3.org/2000/svg\">"
    "<rect x=\"0\" y=\"0\" width=\"36\" height=\"36\" rx=\"8\" fill=\"#26262B\"/>"
    "<path d=\"M11 9v18h14\" fill=\"none\" stroke=\"#EDEDED\" stroke-width=\"4\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\"/>"
    "<circle cx=\"25\" cy=\"11\" r=\"3.5\" fill=\"#FF8A3D\"/>"
    "</svg>"
    "<div><div class=\"name\">Vivorov Odu</div><div class=\"maker\">by TARMELOK</div></div>"
    "</div>"
    "<h1>Sign-in Complete</h1>"
    "<p>You can close this browser tab and return to Vivorov Odu.</p>"
    "</div></body></html>";

// Closes a socket descriptor when it goes out of scope.
class Socket {
public:
	// -1 stands for no descriptor; copying is deleted so that one descriptor is never closed
	// twice.
	explicit Socket(int fd = -1) : fd_(fd) {}
	~Socket() { Reset(); }
	Socket(const Socket &) = delete;
	Socket &operator=(const Socket &) = delete;
	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	// Marks the descriptor as -1 after closing it, so a later Reset or the destructor does
	// nothing.
	void Reset()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}

private:
	int fd_;
};

// Builds a result that carries only the error text; callers return it directly.
AuthResult Fail(const std::string &error)
{
	AuthResult result;
	result.error = error;
	return result;
}

enum class Wait { Readable, TimedOut, Cancelled };

// Waits for the listening socket to become readable, for the time-out or for a cancel.
Wait WaitReadable(int fd, long long wait_ms, const SignInCancel *cancel)
{
	// Without a wake-up descriptor the cancel flag is looked at in short slices.
	constexpr long long kFlagSliceMs = 50;
	// -1 when there is no cancel or when its eventfd could not be created.
	const int wake_fd = cancel ? cancel->wake_fd() : -1;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
	for (;;) {
		if (cancel && cancel->Cancelled())
			return Wait::Cancelled;
		auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
			.count();
		// poll treats a negative time-out as infinite, so a passed deadline must become 0 and
		// return at once.
		if (left < 0)
			left = 0;
		// For example, with a cancel but no eventfd and 120000 ms left, poll waits 50 ms at a time
		// and the flag is checked between the slices.
		if (cancel && wake_fd < 0)
			left = std::min<long long>(left, kFlagSliceMs);
		// When wake_fd is -1 only the first entry is handed to poll.
		pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
		int rc = poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
		if (cancel && cancel->Cancelled())
			return Wait::Cancelled;
		// Cancel is checked before this line, so readiness that does not include the listener is
		// reported as a time-out.
		if (rc > 0)
			return (p[0].revents & POLLIN) != 0 ? Wait::Readable : Wait::TimedOut;
		// A slice can end before the deadline; the loop then recomputes the time left.
		if (rc == 0) {
			if (std::chrono::steady_clock::now() >= deadline)
				return Wait::TimedOut;
			continue;
		}
		// After an EINTR the wait resumes with the remaining time; any other poll error ends the
		// wait as a time-out.
		if (errno != EINTR)
			return Wait::TimedOut;
	}
}

// The query of the request target of the first request line; empty when there is none.
std::string CallbackQuery(const std::string &request)
{
	// For "GET /callback?code=a&state=b HTTP/1.1" the target is "/callback?code=a&state=b" and the
	// result is "code=a&state=b".
	auto first = request.find(' ');
	if (first == std::string::npos)
		return {};
	auto second = request.find(' ', first + 1);
	if (second == std::string::npos)
		return {};
	std::string target = request.substr(first + 1, second - first - 1);
	auto q = target.find('?');
	if (q == std::string::npos)
		return {};
	return target.substr(q + 1);
}

std::string Dump(const nlohmann::json &j)
{
	return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

const char kSignInCancelledError[] = "Sign-in canceled: the plug-in is shutting down.";

// The eventfd is non-blocking and close-on-exec; when it fails, fd_ is -1 and waits fall back to
// slices.
SignInCancel::SignInCancel() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SignInCancel::~SignInCancel()
{
	if (fd_ >= 0)
		close(fd_);
}

// The flag is set before the eventfd write, so a poll woken by the write already sees it.
void SignInCancel::Cancel()
{
	cancelled_ = true;
	if (fd_ >= 0) {
		const uint64_t one = 1;
		(void)!write(fd_, &one, sizeof(one));
	}
}

void SetSignInCallbackWaitForTesting(std::chrono::milliseconds wait)
{
	g_callback_wait_ms.store(wait.count());
}

AuthResult SignInWithGoogle(const std::string &control_plane_url, const std::string &desktop_google_client_id,
			    const std::string &device_id, const std::string &device_name, const SignInCancel *cancel)
{
	if (desktop_google_client_id.empty())
		return Fail("Desktop Google Client ID is not configured.");

	// The listener is bound to loopback only; port 0 lets the system choose a free port, and
	// getsockname reads that port back for the redirect URI.
	Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!listener.valid())
		return Fail("Failed creating loopback socket");
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = 0;
	if (bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    listen(listener.get(), 1) != 0)
		return Fail("Failed binding loopback OAuth listener");
	socklen_t addr_len = sizeof(addr);
	if (getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &addr_len) != 0)
		return Fail("Failed binding loopback OAuth listener");
	const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";

	// The verifier stays in this process and only its challenge goes into the URL; state is
	// compared against the callback later.
	const std::string verifier = RandomToken();
	const std::string challenge = PkceChallenge(verifier);
	const std::string state = MakeUuid();

	std::string url =
	    std::string(NORVANE_AUTH_ORIGIN) + "/o/oauth2/v2/auth?client_id=" + UrlEncode(desktop_google_client_id) +
	    "&redirect_uri=" + UrlEncode(redirect_uri) + "&response_type=code" +
	    "&scope=" + UrlEncode("openid email profile") + "&code_challenge=" + UrlEncode(challenge) +
	    "&code_challenge_method=S256" + "&access_type=offline&prompt=select_account" + "&state=" + UrlEncode(state);
	// Whether a browser opened is not known here; without one the wait below times out.
	platform::SpawnDetached({"xdg-open", url});

	switch (WaitReadable(listener.get(), g_callback_wait_ms.load(), cancel)) {
	case Wait::Readable:
		break;
	case Wait::Cancelled:
		return Fail(kSignInCancelledError); // the listener closes on the way out
	case Wait::TimedOut:
		return Fail("Timed out waiting for Google OAuth callback in browser.");
	}

	// The listener is readable, so accept4 should not block here.
	Socket conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
	// Only the first connection is ever served.
	listener.Reset();
	if (!conn.valid())
		return Fail("Failed accepting browser callback");

	// A receive time-out is set on the connection, and the wait below also gives the browser at
	// most 10 seconds to send.
	timeval tv{kCallbackReceiveTimeoutSeconds, 0};
	setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	// A browser that connected but has not sent yet is not waited for past a cancel.
	if (WaitReadable(conn.get(), kCallbackReceiveTimeoutSeconds * 1000LL, cancel) == Wait::Cancelled)
		return Fail(kSignInCancelledError);
	char buffer[8192] = {};
	// One non-blocking recv of at most 8191 bytes. A failed or empty read leaves the request
	// empty, so the query is empty and the failure page is sent.
	ssize_t got = recv(conn.get(), buffer, sizeof(buffer) - 1, MSG_DONTWAIT);
	std::string request = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();

	const std::string query = CallbackQuery(request);
	const std::string code = GetQueryParam(query, "code");
	const std::string got_state = GetQueryParam(query, "state");
	const std::string error = GetQueryParam(query, "error");

	// The page depends only on code and error; the state check comes after the reply.
	const char *page = (error.empty() && !code.empty()) ? kSuccessPage : kFailurePage;
	const size_t page_len = (page == kSuccessPage) ? sizeof(kSuccessPage) - 1 : sizeof(kFailurePage) - 1;
	// MSG_NOSIGNAL: a browser that already went away must not take the process down.
	(void)send(conn.get(), page, page_len, MSG_NOSIGNAL);
	conn.Reset();

	// An error parameter from the provider is reported ahead of a missing code or a state
	// mismatch.
	if (!error.empty())
		return Fail("Google OAuth returned error: " + error);
	if (code.empty() || got_state != state)
		return Fail("Missing authorization code or state mismatch.");

	nlohmann::json body = nlohmann::json::object();
	body["code"] = code;
	body["code_verifier"] = verifier;
	body["device_id"] = device_id;
	body["device_name"] = device_name;
	body["redirect_uri"] = redirect_uri;
	// The cancel is checked before the request so that no exchange starts. The flag handed to
	// HttpRequest lets the request give up, and the check after it drops an answer that arrives
	// late.
	if (cancel && cancel->Cancelled())
		return Fail(kSignInCancelledError);
	HttpResponse resp = HttpRequest(control_plane_url, "POST", "/api/v1/auth/google/desktop", Dump(body), "",
					kExchangeTimeoutMs, cancel ? cancel->flag() : nullptr);
	if (cancel && cancel->Cancelled())
		return Fail(kSignInCancelledError);
	if (resp.status != 200)
		return Fail("Control plane auth failed (HTTP " + std::to_string(resp.status) + "): " + resp.body +
			    resp.error);

	// access_token, refresh_token, user.google_sub and user.email are required. The name and the
	// STUN URLs are optional, and non-string entries are skipped. Any parse or type exception
	// becomes a Fail.
	AuthResult result;
	try {
		auto j = nlohmann::json::parse(resp.body);
		result.access_token = j.at("access_token").get<std::string>();
		result.refresh_token = j.at("refresh_token").get<std::string>();
		// at() on a user that is no object throws the library's own type error.
		const auto &user = j.at("user");
		result.google_sub = user.at("google_sub").get<std::string>();
		result.email = user.at("email").get<std::string>();
		auto name = user.find("name");
		if (name != user.end() && name->is_string())
			result.display_name = name->get<std::string>();
		auto stun = j.find("stun_urls");
		if (stun != j.end() && stun->is_array()) {
			for (const auto &entry : *stun) {
				if (entry.is_string())
					result.stun_urls.push_back(entry.get<std::string>());
			}
		}
	} catch (const std::exception &e) {
		return Fail(std::string("Invalid auth response JSON: ") + e.what());
	}
	result.ok = true;
	return result;
}

} // namespace relmux
