#include "manager_support.hpp"
#include "services/account/google_sign_in.hpp"
#include "services/settings/identifiers.hpp"
#include "services/settings/vault.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

using nlohmann::json;
using namespace norvane_test;
using namespace std::chrono_literals;

namespace {

std::string HostName()
{
	// One byte is kept back, so the name still ends in a terminator if gethostname truncates it.
	// The exchange body's device_name must equal the result.
	char name[256] = {};
	gethostname(name, sizeof(name) - 1);
	return name;
}

// A blocking connect to loopback succeeds only while something listens on the port; the tests use
// it to prove the sign-in's callback listener has closed.
bool PortAccepts(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
	close(fd);
	return ok;
}

std::string ReadBytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The URL-safe base64 alphabet, used to take the PKCE challenge out of the URL.
const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Walks a URL piece by piece.
struct UrlReader {
	// Only a reference is held, so the string must outlive the reader.
	const std::string &text;
	size_t pos = 0;
	bool Literal(const std::string &piece)
	{
		// Literal advances only on a full match. A failed match leaves pos where it was.
		if (text.compare(pos, piece.size(), piece) != 0)
			return false;
		pos += piece.size();
		return true;
	}
	std::string Span(const char *allowed)
	{
		// Span consumes the longest run of allowed characters, which may be empty, and stops at
		// the end of the text.
		size_t end = text.find_first_not_of(allowed, pos);
		if (end == std::string::npos)
			end = text.size();
		std::string out = text.substr(pos, end - pos);
		pos = end;
		return out;
	}
	bool AtEnd() const { return pos == text.size(); }
};

bool IsUuid(const std::string &s)
{
	// Accepts only the 36-character form with dashes at 8, 13, 18 and 23 and lowercase hex
	// elsewhere; uppercase fails.
	if (s.size() != 36)
		return false;
	for (size_t i = 0; i < s.size(); ++i) {
		bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash != (s[i] == '-'))
			return false;
		if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos)
			return false;
	}
	return true;
}

json DefaultFixtureConfig()
{
	// Applied before every failure case so that a previous case's settings never carry over. Each
	// case's own config is then layered on top by a second Configure.
	return {{"auth_mode", "grant"},
		{"desktop_status", 0},
		{"desktop_body", "{\"error\":\"internal\"}"},
		{"stun_urls", {"stun:stun.fixture.test:3478"}}};
}

} // namespace

TEST(ManagerSignIn, BrowserSignInStoresTheAccountAndTheWorkerConnects)
{
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	// Gives the callback wait enough time for a loaded machine to finish the browser round trip.
	relmux::SetSignInCallbackWaitForTesting(20s);
	ManagerSession session(cp, FastTimings());
	auto &m = session.manager;
	const auto before = m.GetSettings();

	std::string error;
	ASSERT_TRUE(m.SignIn(&error)) << error;
	EXPECT_EQ(error, "");

	// The URL handed to the browser, parameter by parameter in their order.
	json visit;
	ASSERT_TRUE(WaitBrowserVisit(&visit));
	ASSERT_FALSE(visit.contains("error")) << visit.dump();
	const std::string url = visit["argv"][0];
	UrlReader r{url};
	// The redirect port is picked at run time, so the URL is matched up to it, the digits are
	// taken with Span, and matching resumes after them.
	ASSERT_TRUE(r.Literal(std::string(NORVANE_TEST_AUTH_ORIGIN) +
			      "/o/oauth2/v2/auth?client_id=" + relmux::UrlEncode(before.desktop_google_client_id) +
			      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
	    << url;
	const std::string port = r.Span("0123456789");
	ASSERT_FALSE(port.empty()) << url;
	ASSERT_TRUE(r.Literal("%2Fcallback&response_type=code&scope=openid%20email%20profile&code_challenge=")) << url;
	// 43 characters is a 32-byte SHA-256 digest in base64url without padding, as the S256 method
	// calls for.
	EXPECT_EQ(r.Span(kBase64Url).size(), 43u) << url;
	ASSERT_TRUE(r.Literal("&code_challenge_method=S256&access_type=offline&prompt=select_account&state=")) << url;
	// The state must be a fresh UUID.
	EXPECT_TRUE(IsUuid(r.Span("0123456789abcdef-"))) << url;
	EXPECT_TRUE(r.AtEnd()) << url;
	// Rebuilt in decoded form so it can be compared with redirect_uri in the exchange body.
	const std::string redirect_uri = "http://127.0.0.1:" + port + "/callback";

	// The success page, exactly two headers.
	EXPECT_EQ(visit["callback_status"], 200);
	EXPECT_EQ(visit["callback_reason"], "OK");
	EXPECT_EQ(visit["callback_headers"],
		  json::parse(R"([["Content-Type","text/html; charset=utf-8"],["Connection","close"]])"));
	const std::string page = visit["callback_body"];
	EXPECT_NE(page.find("Sign-in Complete"), std::string::npos);
	EXPECT_NE(page.find("You can close this browser tab and return to Vivorov Odu."), std::string::npos);
	EXPECT_NE(page.find("by TARMELOK"), std::string::npos);

	// The code exchange (the fixture checked the PKCE verifier against the challenge).
	auto events = cp.Events();
	auto exchanges =
	    Select(events, "http", [](const json &e) { return e["path"] == "/api/v1/auth/google/desktop"; });
	ASSERT_EQ(exchanges.size(), 1u);
	const std::string body = exchanges[0]["body"];
	auto parsed = json::parse(body);
	// A parse followed by dump gives back the body only if the body was compact and its keys
	// already in nlohmann's sorted order.
	EXPECT_EQ(body, parsed.dump()) << "compact, keys in order";
	EXPECT_EQ(parsed.size(), 5u);
	EXPECT_EQ(parsed["device_id"], before.device_id);
	EXPECT_EQ(parsed["device_name"], HostName());
	EXPECT_EQ(parsed["redirect_uri"], redirect_uri);
	EXPECT_EQ(parsed["code_verifier"].get<std::string>().size(), 64u);
	// There is no bearer header, because no account is signed in before the exchange.
	EXPECT_TRUE(exchanges[0]["authorization"].is_null());
	EXPECT_EQ(exchanges[0]["protocol"], "1.2");

	// Tokens, identity and STUN list, in memory and in the vault.
	const auto after = m.GetSettings();
	EXPECT_FALSE(after.access_token.empty());
	EXPECT_FALSE(after.refresh_token.empty());
	EXPECT_EQ(after.email, "streamer@example.org");
	EXPECT_EQ(after.display_name, "Ada Streamer");
	EXPECT_EQ(after.google_sub, "sub-1234567890");
	EXPECT_EQ(after.stun_urls, std::vector<std::string>{"stun:stun.fixture.test:3478"});
	relmux::ServiceSettings stored;
	ASSERT_TRUE(relmux::LoadVault(&stored, session.vault_path, nullptr));
	EXPECT_EQ(stored.access_token, after.access_token);
	EXPECT_EQ(stored.refresh_token, after.refresh_token);
	EXPECT_EQ(stored.email, after.email);
	EXPECT_EQ(stored.display_name, after.display_name);
	EXPECT_EQ(stored.google_sub, after.google_sub);
	EXPECT_EQ(stored.stun_urls, after.stun_urls);
	EXPECT_EQ(stored.device_id, before.device_id);

	// The worker connects with the new token on the signaling path.
	ASSERT_TRUE(cp.WaitFor([&](const json &ev) {
		// Waits for a websocket that opened with the access token the sign-in stored, not an
		// earlier one.
		return !Select(ev, "ws_open", [&](const json &e) { return e["token"] == after.access_token; }).empty();
	}));
	const std::string instance = m.GetReceiverInstanceId();
	EXPECT_EQ(instance.rfind("norvane-inst-", 0), 0u) << instance;
	EXPECT_TRUE(IsUuid(instance.substr(13))) << instance;
	auto upgrades = Select(cp.Events(), "ws_upgrade");
	ASSERT_FALSE(upgrades.empty());
	EXPECT_EQ(upgrades.back()["query"], "role=receiver&receiver_instance_id=" + instance);
	EXPECT_EQ(upgrades.back()["authorization"], "Bearer " + after.access_token);
	EXPECT_EQ(upgrades.back()["protocol"], "1.2");
	// The sign-in's reconnect request may still cycle the first connection once.
	auto deadline = std::chrono::steady_clock::now() + 10s;
	// Polls IsConnected instead of checking once, because the reconnect may close and reopen the
	// first connection.
	while (!m.IsConnected() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(10ms);
	EXPECT_TRUE(m.IsConnected());
}

TEST(ManagerSignIn, FailedSignInsReportTheirTextAndChangeNothing)
{
	// wait is the callback wait for that case, and exchange says whether the fixture should see
	// the code-exchange HTTP call.
	struct Case {
		const char *name;
		json config;
		bool clear_client_id;
		std::chrono::milliseconds wait;
		std::string error;
		int callback_status; // 0: the browser never reaches the callback
		bool exchange;
	};
	// The timeout case turns authorization off and waits only 1.5 s, so SignIn gives up quickly
	// and the browser never reaches the callback. The last case clears the client id, so SignIn
	// fails before any browser starts.
	const std::vector<Case> cases = {
	    {"refused",
	     {{"auth_mode", "refuse"}},
	     false,
	     20s,
	     "Google OAuth returned error: access_denied",
	     400,
	     false},
	    {"wrong state",
	     {{"auth_mode", "wrong_state"}},
	     false,
	     20s,
	     "Missing authorization code or state mismatch.",
	     200,
	     false},
	    {"timeout",
	     {{"auth_mode", "none"}},
	     false,
	     1500ms,
	     "Timed out waiting for Google OAuth callback in browser.",
	     0,
	     false},
	    {"control plane 500",
	     {{"desktop_status", 500}},
	     false,
	     20s,
	     "Control plane auth failed (HTTP 500): {\"error\":\"internal\"}",
	     200,
	     true},
	    {"control plane 201",
	     {{"desktop_status", 201}, {"desktop_body", "{}"}},
	     false,
	     20s,
	     "Control plane auth failed (HTTP 201): {}",
	     200,
	     true},
	    {"answer without refresh token",
	     {{"desktop_status", 200},
	      {"desktop_body", R"({"access_token":"a","user":{"google_sub":"s","email":"e"}})"}},
	     false,
	     20s,
	     "Invalid auth response JSON: ",
	     200,
	     true},
	    {"no client id", json::object(), true, 20s, "Desktop Google Client ID is not configured.", 0, false},
	};

	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	ManagerSession session(cp, FastTimings());
	auto &m = session.manager;
	const auto initial = m.GetSettings();

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(cp.Configure(DefaultFixtureConfig()).is_object());
		ASSERT_TRUE(cp.Configure(c.config).is_object());
		// The client id is cleared only for the last case. The result is ignored because the case
		// checks SignIn, not this save.
		m.UpdateSettings(cp.Url(), c.clear_client_id ? "" : initial.desktop_google_client_id, "", "", "",
				 initial.udp_port_min, initial.udp_port_max, false, nullptr);
		relmux::SetSignInCallbackWaitForTesting(c.wait);
		const size_t seen = cp.Events().size();
		ClearBrowserVisits();

		// Because every save seals afresh, identical bytes afterwards prove the failed sign-in
		// wrote nothing.
		const std::string vault_before = ReadBytes(session.vault_path);
		ASSERT_FALSE(vault_before.empty());
		std::string error = "untouched";
		EXPECT_FALSE(m.SignIn(&error));
		EXPECT_EQ(error.substr(0, c.error.size()), c.error);
		// The error text from a bad answer is this prefix followed by the JSON library's own
		// message, so the text must be longer than the prefix.
		if (c.error == "Invalid auth response JSON: ") {
			EXPECT_GT(error.size(), c.error.size()) << "the JSON library's message follows";
		}

		// The browser runs on its own: a sign-in that timed out may return before it has even
		// reached the authorization page. What it saw is complete once its visit is recorded.
		json visit;
		// Without a client id no browser starts, so waiting for a visit would only run into its
		// time-out.
		if (!c.clear_client_id) {
			ASSERT_TRUE(WaitBrowserVisit(&visit));
		}
		auto events = cp.Events(seen);
		auto authorizations = Select(events, "authorize");
		EXPECT_EQ(authorizations.size(), c.clear_client_id ? 0u : 1u);
		EXPECT_EQ(Select(events, "http").size(), c.exchange ? 1u : 0u);
		if (c.clear_client_id) {
			EXPECT_TRUE(BrowserVisits().empty()) << "no browser without a client id";
			continue;
		}
		ASSERT_EQ(authorizations.size(), 1u);
		if (c.callback_status == 0) {
			EXPECT_FALSE(visit.contains("callback_status")) << visit.dump();
			// The listener is gone once the wait ended.
			std::string redirect = authorizations[0]["query"]["redirect_uri"];
			int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
			EXPECT_FALSE(PortAccepts(port));
		} else {
			EXPECT_EQ(visit["callback_status"], c.callback_status) << visit.dump();
			const std::string page = visit["callback_body"];
			const char *heading =
			    c.callback_status == 200 ? "Sign-in Complete" : "Sign-in Canceled or Failed";
			EXPECT_NE(page.find(heading), std::string::npos);
			if (c.callback_status == 400) {
				EXPECT_NE(page.find("Return to Vivorov Odu to retry."), std::string::npos);
			}
		}

		const auto now = m.GetSettings();
		EXPECT_TRUE(now.access_token.empty());
		EXPECT_TRUE(now.refresh_token.empty());
		EXPECT_TRUE(now.email.empty());
		// Every save seals afresh, so a vault written again differs in every case.
		EXPECT_TRUE(ReadBytes(session.vault_path) == vault_before) << "the vault was written";
	}
	// Checked once, after all cases: a failed sign-in must never lead the worker to open a
	// websocket.
	EXPECT_TRUE(Select(cp.Events(), "ws_upgrade").empty()) << "never signed in, never connected";
}

// The user quits OBS with the browser's sign-in page still open: unload ends the sign-in, and
// an answer that comes afterwards reaches nothing.
TEST(ManagerSignIn, ShutdownEndsASignInAndALateAnswerChangesNothing)
{
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	ASSERT_TRUE(cp.Configure({{"auth_mode", "none"}}).is_object());
	relmux::SetSignInCallbackWaitForTesting(60s);
	// Held in a unique_ptr so the session can end at the very close, after the sign-in thread has
	// been joined.
	auto session = std::make_unique<ManagerSession>(cp, FastTimings());
	auto &m = session->manager;

	// returned is atomic because the sign-in thread writes it while this thread reads it. ok and
	// error are read only after join.
	std::atomic<bool> returned{false};
	bool ok = true;
	std::string error;
	// As the settings dialog runs it: on a thread of its own.
	std::thread signin([&] {
		ok = m.SignIn(&error);
		returned = true;
	});
	json visit;
	ASSERT_TRUE(WaitBrowserVisit(&visit));
	const std::string url = visit["argv"][0];
	auto authorizations = Select(cp.Events(), "authorize");
	ASSERT_EQ(authorizations.size(), 1u);
	const std::string redirect = authorizations[0]["query"]["redirect_uri"];
	const int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));

	// Shutdown must not return until the blocked SignIn has returned; the next check tests that.
	m.Shutdown();
	const size_t seen = cp.Events().size();
	EXPECT_TRUE(returned) << "Shutdown returned while the sign-in still ran";

	// The user finishes in the browser after all.
	ASSERT_TRUE(cp.Configure({{"auth_mode", "grant"}}).is_object());
	ClearBrowserVisits();
	const std::string browser = "xdg-open '" + url + "' 2>/dev/null";
	(void)std::system(browser.c_str());
	signin.join();
	EXPECT_FALSE(ok);
	EXPECT_EQ(error, relmux::kSignInCancelledError);

	// Nothing was exchanged, stored or connected after the shut-down, even given the time a
	// worker would need to connect.
	std::this_thread::sleep_for(500ms);
	auto after = cp.Events(seen);
	EXPECT_TRUE(Select(after, "http").empty()) << after.dump();
	EXPECT_TRUE(Select(after, "ws_upgrade").empty()) << after.dump();
	EXPECT_TRUE(m.GetSettings().refresh_token.empty());
	EXPECT_FALSE(m.IsConnected());
	EXPECT_FALSE(PortAccepts(port)) << "the listener outlived the shut-down";

	// Until the next start a new sign-in is refused at once, without a browser.
	ClearBrowserVisits();
	std::string again;
	// After Shutdown and before the next Initialize, SignIn fails at once with the cancel text and
	// starts no browser.
	EXPECT_FALSE(m.SignIn(&again));
	EXPECT_EQ(again, relmux::kSignInCancelledError);
	EXPECT_TRUE(BrowserVisits().empty());
	session.reset();
}
