/*
 * Tests ParseUrl against a table of inputs, and tests HttpRequest against a local TLS peer that a
 * global test environment sets up once for the whole program. The peer echoes each request back as
 * JSON: method, target, HTTP version, headers in order and the body in hex. The tests can
 * therefore compare exactly what reached the server. Other named listeners never answer or present
 * untrusted or wrong-host certificates. Failures are checked through the numeric curl code that
 * HttpRequest puts into its error text.
 */
#include "services/account/http.hpp"

#include "tls_peer_environment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace relmux;
using nlohmann::json;

// A reference to the environment's pointer, so it sees the peer once setup has filled it in, not a
// copy taken during static initialisation.
norvane_test::TlsPeer *&g_peer = norvane_test::g_tls_peer;

// gtest owns the environment and runs its setup before any test. Keeping the result lets the call
// run at static initialisation.
const auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new norvane_test::TlsPeerEnvironment("norvane-http-"));

TEST(ParseUrl, Cases)
{
	// Rejected rows expect the ParsedUrl defaults (empty host and path, port 443, secure), because
	// ParseUrl returns its untouched result on failure.
	struct Case {
		std::string base, path;
		bool valid;
		std::string host, out_path;
		uint16_t port;
		bool secure;
	} cases[] = {
	    {"wss://cp.example.net", "/ws/signal?role=receiver&x=1", true, "cp.example.net",
	     "/ws/signal?role=receiver&x=1", 443, true},
	    {"ws://cp.example.net:8080/", "/api/v1/auth/refresh?a=b", true, "cp.example.net",
	     "/api/v1/auth/refresh?a=b", 8080, false},
	    {"https://cp.example.net///", "/api", true, "cp.example.net", "/api", 443, true},
	    {"https://cp.example.net", "", true, "cp.example.net", "/", 443, true},
	    {"http://cp.example.net", "/x", true, "cp.example.net", "/x", 80, false},
	    {"https://cp.example.net:9443/base", "/x", true, "cp.example.net", "/base/x", 9443, true},
	    {"https://[::1]:9443", "/x", true, "::1", "/x", 9443, true},
	    {"WSS://cp.example.net", "/x", false, "", "", 443, true}, // the ws schemes are matched case-sensitively
	    {"", "/x", false, "", "", 443, true},
	    {"not a url", "/x", false, "", "", 443, true},
	    {"ftp://cp.example.net", "/x", false, "", "", 443, true},
	    {"https://", "/x", false, "", "", 443, true},
	    {"https://cp.example.net:99999", "/x", false, "", "", 443, true},
	    {"https://" + std::string(511, 'h'), "/x", true, std::string(511, 'h'), "/x", 443, true},
	    {"https://" + std::string(512, 'h'), "/x", false, "", "", 443, true},
	    {"https://h", "/" + std::string(2046, 'p'), true, "h", "/" + std::string(2046, 'p'), 443, true},
	    {"https://h", "/" + std::string(2047, 'p'), false, "", "", 443, true},
	};
	for (const auto &c : cases) {
		// The trace is cut to 60 and 40 characters so the 512- and 2047-character rows stay
		// readable.
		SCOPED_TRACE(c.base.substr(0, 60) + " + " + c.path.substr(0, 40));
		ParsedUrl p = ParseUrl(c.base, c.path);
		EXPECT_EQ(p.valid, c.valid);
		EXPECT_EQ(p.host, c.host);
		EXPECT_EQ(p.path, c.out_path);
		EXPECT_EQ(p.port, c.port);
		EXPECT_EQ(p.secure, c.secure);
	}
}

TEST(HttpRequest, InvalidUrlNamesTheBase)
{
	HttpResponse r = HttpRequest("not a url", "POST", "/api", "{}", "t", 1000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.error, "Invalid URL: not a url");
	r = HttpRequest("", "GET", "/api", "", "", 1000);
	EXPECT_EQ(r.error, "Invalid URL: ");
}

// Lets the body be compared byte for byte with the peer's body_hex, including the two bytes of the
// é.
std::string Hex(const std::string &bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char c : bytes) {
		out.push_back(digits[c >> 4]);
		out.push_back(digits[c & 15]);
	}
	return out;
}

// Checks for a 200 with no error before parsing; json::parse throws on a body that is not JSON,
// failing the test.
json Echo(const HttpResponse &r)
{
	EXPECT_EQ(r.status, 200) << r.error;
	EXPECT_EQ(r.error, "");
	return json::parse(r.body);
}

TEST(HttpRequest, HeadersReachTheServerAsWritten)
{
	std::string host = "localhost:" + std::to_string(g_peer->Port("https"));
	std::string body = "{\"refresh_token\":\"r\xc3\xa9\"}";
	json e =
	    Echo(HttpRequest(g_peer->Url("https") + "/", "POST", "/api/v1/auth/refresh?x=1", body, "tok.en", 5000));
	EXPECT_EQ(e["method"], "POST");
	EXPECT_EQ(e["target"], "/api/v1/auth/refresh?x=1");
	EXPECT_EQ(e["version"], "1.1");
	// Fixes the order: Host and User-Agent from the client, then the three fixed headers as
	// HttpRequest adds them, the token, and Content-Length in bytes.
	json expected = json::array({{"Host", host},
				     {"User-Agent", "VivorovOdu-Desktop/1.2"},
				     {"Content-Type", "application/json"},
				     {"Accept", "application/json"},
				     {"X-VivorovOdu-Protocol", "1.2"},
				     {"Authorization", "Bearer tok.en"},
				     {"Content-Length", std::to_string(body.size())}});
	EXPECT_EQ(e["headers"], expected) << e["headers"].dump();
	EXPECT_EQ(e["body_hex"], Hex(body));

	// No token: exactly the three fixed lines; no body: no body at all.
	e = Echo(HttpRequest(g_peer->Url("https"), "POST", "/api/v1/auth/logout", "", "", 5000));
	expected = json::array({{"Host", host},
				{"User-Agent", "VivorovOdu-Desktop/1.2"},
				{"Content-Type", "application/json"},
				{"Accept", "application/json"},
				{"X-VivorovOdu-Protocol", "1.2"}});
	EXPECT_EQ(e["headers"], expected) << e["headers"].dump();
	EXPECT_EQ(e["body_hex"], "");
}

TEST(HttpRequest, WebSocketSchemesMapToHttp)
{
	// The ws and wss forms must reach the same plain and TLS listeners, and the doubled trailing
	// slash must not appear in the target.
	json e = Echo(HttpRequest(g_peer->Url("http", "ws") + "//", "GET", "/ws/signal?role=receiver", "", "", 5000));
	EXPECT_EQ(e["target"], "/ws/signal?role=receiver");
	e = Echo(HttpRequest(g_peer->Url("https", "wss"), "GET", "/a", "", "", 5000));
	EXPECT_EQ(e["target"], "/a");
}

TEST(HttpRequest, ErrorStatusesComeBackWithTheirBodies)
{
	// Error statuses are not transport failures: error stays empty and the peer's body is
	// returned.
	for (int status : {401, 500}) {
		HttpResponse r =
		    HttpRequest(g_peer->Url("https"), "POST", "/status/" + std::to_string(status), "{}", "t", 5000);
		EXPECT_EQ(r.status, status);
		EXPECT_EQ(r.error, "");
		EXPECT_EQ(json::parse(r.body)["error"], "status-" + std::to_string(status));
	}
}

TEST(HttpRequest, ServerThatNeverAnswersTimesOut)
{
	const int timeout_ms = 1500;
	auto start = std::chrono::steady_clock::now();
	HttpResponse r = HttpRequest(g_peer->Url("silent", "https"), "POST", "/api", "{}", "", timeout_ms);
	auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.error, "HTTP request error (28)"); // curl's time-out code
	EXPECT_EQ(r.body, "");
	// One second of slack over timeout_ms shows the limit covers the whole exchange, not only
	// connecting.
	EXPECT_LT(elapsed, std::chrono::milliseconds(timeout_ms + 1000));
}

// A cancel ends an exchange at once; a refresh's exchange (finish_once_sent) is ended only before
// its request has gone out, so an answer that may replace a token is still read.
TEST(HttpRequest, CancelEndsAnExchangeUnlessItMustFinish)
{
	struct Case {
		const char *name;
		bool finish_once_sent;
		const char *error;
	};
	// Code 42 means the caller aborted the exchange. With finish_once_sent the request has already
	// gone out, so the cancel is ignored and the request runs into its 1500 ms time-out, code 28.
	for (const Case &c : {Case{"abandon", false, "HTTP request error (42)"},
			      Case{"finish once sent", true, "HTTP request error (28)"}}) {
		SCOPED_TRACE(c.name);
		std::atomic<bool> cancel{false};
		std::thread canceller([&] {
			// 300 ms gives the request time to be sent before the flag turns.
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			cancel = true;
		});
		// Plain HTTP to a server that reads the request and never answers: the request is out.
		HttpResponse r = HttpRequest(g_peer->Url("silent", "http"), "POST", "/api", "{}", "", 1500, &cancel,
					     c.finish_once_sent);
		canceller.join();
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.error, c.error);
	}
	// Cancelled before it starts: nothing is looked up or sent.
	std::atomic<bool> cancelled{true};
	// A host under .invalid never resolves, so getting 42 rather than a resolve failure shows the
	// cancel was seen before any lookup.
	HttpResponse r = HttpRequest("https://unresolvable.invalid", "GET", "/", "", "", 5000, &cancelled, true);
	EXPECT_EQ(r.error, "HTTP request error (42)");
}

TEST(HttpRequest, BadCertificatesAreRefused)
{
	// 60: the peer's certificate could not be verified.
	for (const char *name : {"https_untrusted", "https_wronghost"}) {
		HttpResponse r = HttpRequest(g_peer->Url(name, "https"), "GET", "/", "", "", 5000);
		EXPECT_EQ(r.status, 0) << name;
		EXPECT_EQ(r.error, "HTTP request error (60)") << name;
	}
	// The test CA is trusted only through the test's configuration.
	std::string ca = g_peer->CaFile();
	// Without SSL_CERT_FILE only the default trust store remains. The variable is restored right
	// after the request so later tests still trust the test CA.
	unsetenv("SSL_CERT_FILE");
	HttpResponse r = HttpRequest(g_peer->Url("https"), "GET", "/", "", "", 5000);
	setenv("SSL_CERT_FILE", ca.c_str(), 1);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.error, "HTTP request error (60)");
}

TEST(HttpRequest, RefusedConnection)
{
	// A loopback port that was just free: nothing listens there.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Binding to port 0 lets the kernel pick a free loopback port. Closing the socket without
	// listening leaves that port refusing connections, which curl reports as code 7.
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	socklen_t len = sizeof(a);
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	close(fd);
	HttpResponse r = HttpRequest("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "GET", "/", "", "", 5000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.error, "HTTP request error (7)");
}

} // namespace
