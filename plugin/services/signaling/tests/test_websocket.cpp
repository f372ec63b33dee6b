#include "services/signaling/websocket_client.hpp"

#include "platform/log.hpp"

#include "tls_peer_environment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace relmux;
using nlohmann::json;
using namespace std::chrono_literals;

norvane_test::TlsPeer *&g_peer = norvane_test::g_tls_peer;

const auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new norvane_test::TlsPeerEnvironment("norvane-ws-"));

std::string Pattern(size_t n)
{
	static const std::string block = "0123456789abcdefghijklmnopqrstuvwxyz";
	std::string out;
	out.reserve(n);
	while (out.size() < n)
		out += block;
	out.resize(n);
	return out;
}

// Everything the callbacks saw, with the threads they ran on.
struct Recorder {
	std::mutex mutex;
	std::condition_variable cv;
	int opens = 0;
	std::vector<std::string> messages;
	std::vector<std::pair<int, std::string>> closes;
	std::thread::id open_thread, message_thread, close_thread;

	WebSocketClient::OpenCallback Open()
	{
		return [this] {
			std::lock_guard<std::mutex> l(mutex);
			++opens;
			open_thread = std::this_thread::get_id();
			cv.notify_all();
		};
	}
	WebSocketClient::MessageCallback Message(std::function<void(const std::string &)> extra = nullptr)
	{
		return [this, extra](const std::string &m) {
			{
				std::lock_guard<std::mutex> l(mutex);
				messages.push_back(m);
				message_thread = std::this_thread::get_id();
				cv.notify_all();
			}
			if (extra)
				extra(m);
		};
	}
	WebSocketClient::CloseCallback Close()
	{
		return [this](int code, const std::string &reason) {
			std::lock_guard<std::mutex> l(mutex);
			closes.emplace_back(code, reason);
			close_thread = std::this_thread::get_id();
			cv.notify_all();
		};
	}
	bool WaitMessages(size_t n)
	{
		std::unique_lock<std::mutex> l(mutex);
		return cv.wait_for(l, 10s, [&] { return messages.size() >= n; });
	}
	bool WaitCloses(size_t n)
	{
		std::unique_lock<std::mutex> l(mutex);
		return cv.wait_for(l, 10s, [&] { return closes.size() >= n; });
	}
};

bool ConnectTo(WebSocketClient &c, Recorder &r, const std::string &url, const std::string &path = "/ws/signal",
	       const std::string &token = "tok", std::function<void(const std::string &)> on_message_extra = nullptr)
{
	return c.Connect(url, path, token, r.Open(), r.Message(std::move(on_message_extra)), r.Close());
}

// Asks the server, over a connection of its own, how earlier connections ended.
json ServerCloses()
{
	WebSocketClient probe;
	Recorder r;
	if (!ConnectTo(probe, r, g_peer->Url("wss")) || !probe.Send("cmd:closes") || !r.WaitMessages(1))
		return json();
	probe.Close();
	return json::parse(r.messages[0]);
}

// Waits (bounded) until the server has recorded the end of the connection made to `path`;
// returns its [path, code, reason, loads, bad loads], or null.
json WaitServerClose(const std::string &path)
{
	for (int i = 0; i < 100; ++i) {
		json closes = ServerCloses();
		for (const auto &c : closes) {
			if (c[0] == path)
				return c;
		}
		std::this_thread::sleep_for(50ms);
	}
	return json();
}

TEST(WebSocket, UpgradeRejectedWith401)
{
	WebSocketClient c;
	Recorder r;
	EXPECT_FALSE(ConnectTo(c, r, g_peer->Url("wss"), "/reject401?role=receiver"));
	ASSERT_EQ(r.closes.size(), 1u);
	EXPECT_EQ(r.closes[0], std::make_pair(401, std::string("WebSocket upgrade rejected")));
	EXPECT_EQ(r.close_thread, std::this_thread::get_id());
	EXPECT_EQ(r.opens, 0);
	EXPECT_FALSE(c.Send("x"));
}

TEST(WebSocket, FailuresBeforeTheUpgrade)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	socklen_t len = sizeof(a);
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	close(fd);
	struct Case {
		std::string url, text;
	} cases[] = {
	    {"not a url", "Invalid WebSocket URL"},
	    {"wss://", "Invalid WebSocket URL"},
	    {"ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "WebSocket handshake error (111)"},
	    {g_peer->Url("https_untrusted", "wss"), "WebSocket handshake error ("},
	    {g_peer->Url("https_wronghost", "wss"), "WebSocket handshake error ("},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.url);
		WebSocketClient c;
		Recorder r;
		EXPECT_FALSE(ConnectTo(c, r, tc.url));
		ASSERT_EQ(r.closes.size(), 1u);
		EXPECT_EQ(r.closes[0].first, 0);
		EXPECT_EQ(r.closes[0].second.rfind(tc.text, 0), 0u) << r.closes[0].second;
		EXPECT_EQ(r.opens, 0);
	}
}

TEST(WebSocket, UpgradeCarriesTheProtocolHeaders)
{
	for (std::string token : {"tok.en", ""}) {
		SCOPED_TRACE(token);
		WebSocketClient c;
		Recorder r;
		ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss") + "/",
				      "/ws/signal?role=receiver&receiver_instance_id=i1", token));
		ASSERT_TRUE(c.Send("cmd:headers"));
		ASSERT_TRUE(r.WaitMessages(1));
		json seen = json::parse(r.messages[0]);
		EXPECT_EQ(seen["path"], "/ws/signal?role=receiver&receiver_instance_id=i1");
		std::vector<std::string> names;
		std::map<std::string, std::string> values;
		for (const auto &h : seen["headers"]) {
			names.push_back(h[0]);
			values[h[0]] = h[1];
		}
		std::vector<std::string> expected = {"Host",
						     "Upgrade",
						     "Connection",
						     "Sec-WebSocket-Key",
						     "Sec-WebSocket-Version",
						     "User-Agent",
						     "X-VivorovOdu-Protocol"};
		if (!token.empty())
			expected.push_back("Authorization");
		EXPECT_EQ(names, expected);
		EXPECT_EQ(values["Host"], "localhost:" + std::to_string(g_peer->Port("wss")));
		EXPECT_EQ(values["User-Agent"], "VivorovOdu-Desktop/1.2");
		EXPECT_EQ(values["X-VivorovOdu-Protocol"], "1.2");
		if (!token.empty()) {
			EXPECT_EQ(values["Authorization"], "Bearer tok.en");
		}
		c.Close();
	}
}

TEST(WebSocket, OpenRunsFirstOnTheCallerAndMaySend)
{
	WebSocketClient c;
	Recorder r;
	bool sent_in_open = false;
	ASSERT_TRUE(c.Connect(
	    g_peer->Url("ws"), "/ws", "",
	    [&] {
		    r.Open()();
		    sent_in_open = c.Send("from-open");
	    },
	    r.Message(), r.Close()));
	EXPECT_TRUE(sent_in_open);
	EXPECT_EQ(r.opens, 1);
	EXPECT_EQ(r.open_thread, std::this_thread::get_id());
	ASSERT_TRUE(c.Send("second"));
	ASSERT_TRUE(r.WaitMessages(2));
	EXPECT_EQ(r.messages[0], "echo:from-open");
	EXPECT_EQ(r.messages[1], "echo:second");
	EXPECT_NE(r.message_thread, std::this_thread::get_id());
	c.Close();
	EXPECT_TRUE(r.closes.empty());
}

TEST(WebSocket, LargeAndFragmentedTextArrivesWholeAndBinaryIsDropped)
{
	WebSocketClient c;
	Recorder r;
	ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss")));
	ASSERT_TRUE(c.Send("cmd:frag200000")); // binary, then 200 KB in 4 KiB fragments, then "after"
	ASSERT_TRUE(c.Send("cmd:big300000"));  // one frame larger than the read buffer
	ASSERT_TRUE(r.WaitMessages(3));
	EXPECT_EQ(r.messages[0].size(), 200000u);
	EXPECT_EQ(r.messages[0], Pattern(200000));
	EXPECT_EQ(r.messages[1], "after");
	EXPECT_EQ(r.messages[2], Pattern(300000));
	// A big message from us arrives whole too.
	std::string big = Pattern(150000);
	ASSERT_TRUE(c.Send(big));
	ASSERT_TRUE(r.WaitMessages(4));
	EXPECT_EQ(r.messages[3], "echo:" + big);
	c.Close();
}

TEST(WebSocket, ServerCloseReportsCodeAndReasonOnTheReceiveThread)
{
	WebSocketClient c;
	Recorder r;
	bool connected_in_close = true;
	ASSERT_TRUE(
	    c.Connect(g_peer->Url("wss"), "/ws", "t", r.Open(), r.Message(), [&](int code, const std::string &reason) {
		    connected_in_close = c.Send("in-close");
		    r.Close()(code, reason);
	    }));
	ASSERT_TRUE(c.Send("cmd:close4000"));
	ASSERT_TRUE(r.WaitCloses(1));
	EXPECT_EQ(r.closes[0], std::make_pair(4000, std::string("going away: code 4000")));
	EXPECT_NE(r.close_thread, std::this_thread::get_id());
	EXPECT_FALSE(connected_in_close);
	EXPECT_FALSE(c.Send("after close"));
	c.Close();
	c.Close();
	EXPECT_EQ(r.closes.size(), 1u);
}

// The peer's status outlives a Close that silenced on_close: a worker whose ping failed because
// the peer had just closed still learns why.
TEST(WebSocket, PeerCloseCodeStaysKnownAfterClose)
{
	WebSocketClient c;
	Recorder r;
	ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss")));
	EXPECT_EQ(c.PeerCloseCode(), 0);
	ASSERT_TRUE(c.Send("cmd:close401"));
	// The receive thread has the close once the connection no longer sends.
	for (int i = 0; i < 1000 && c.Send("probe"); ++i)
		std::this_thread::sleep_for(10ms);
	c.Close();
	EXPECT_EQ(c.PeerCloseCode(), 401);

	// A connection the client closed itself has no peer status.
	ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss")));
	EXPECT_EQ(c.PeerCloseCode(), 0);
	c.Close();
	EXPECT_EQ(c.PeerCloseCode(), 0);
}

// Close statuses as the client reports them, including ones Beast refuses on its own (401 is
// what the control plane sends when the access token expired).
TEST(WebSocket, ServerCloseStatusesReachOnClose)
{
	struct Case {
		const char *peer;
		std::string command;
		int code;
		std::string reason; // for 1006, the start of the text
	} cases[] = {
	    {"ws", "cmd:close401", 401, "going away: code 401"},
	    {"wss", "cmd:close401", 401, "going away: code 401"},
	    {"ws", "cmd:close4000", 4000, "going away: code 4000"},
	    {"wss", "cmd:close4999", 4999, "going away: code 4999"},
	    {"wss", "cmd:close1001", 1001, "going away: code 1001"},
	    // The server closes its socket right after its close frame, so the end fails.
	    {"ws", "cmd:quitclose4000", 4000, "going away: code 4000"},
	    {"ws", "cmd:quitclose401", 401, "going away: code 401"},
	    {"wss", "cmd:quitclose4000", 4000, "going away: code 4000"},
	    {"wss", "cmd:quitclose401", 401, "going away: code 401"},
	    {"ws", "cmd:rawclose:", 1005, ""},                               // no status at all
	    {"wss", "cmd:rawclose:0191", 401, ""},                           // 401 without a reason
	    {"wss", "cmd:rawclose:01", 1006, "WebSocket receive error "},    // one byte: malformed
	    {"ws", "cmd:rawclose:0191ff", 1006, "WebSocket receive error "}, // reason not UTF-8
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(std::string(tc.peer) + " " + tc.command);
		WebSocketClient c;
		Recorder r;
		ASSERT_TRUE(ConnectTo(c, r, g_peer->Url(tc.peer)));
		ASSERT_TRUE(c.Send("hello"));
		ASSERT_TRUE(r.WaitMessages(1));
		ASSERT_TRUE(c.Send(tc.command));
		ASSERT_TRUE(r.WaitCloses(1));
		EXPECT_FALSE(c.Send("after close"));
		c.Close(); // joins the receive thread: whatever it reports has been reported
		std::lock_guard<std::mutex> l(r.mutex);
		ASSERT_EQ(r.closes.size(), 1u);
		EXPECT_EQ(r.closes[0].first, tc.code);
		if (tc.code == 1006)
			EXPECT_EQ(r.closes[0].second.rfind(tc.reason, 0), 0u) << r.closes[0].second;
		else
			EXPECT_EQ(r.closes[0].second, tc.reason);
		EXPECT_NE(r.close_thread, std::this_thread::get_id());
		EXPECT_EQ(r.messages, std::vector<std::string>{"echo:hello"});
	}
}

TEST(WebSocket, DroppedConnectionReports1006)
{
	WebSocketClient c;
	Recorder r;
	ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss")));
	ASSERT_TRUE(c.Send("cmd:drop"));
	ASSERT_TRUE(r.WaitCloses(1));
	EXPECT_EQ(r.closes[0].first, 1006);
	EXPECT_EQ(r.closes[0].second.rfind("WebSocket receive error ", 0), 0u) << r.closes[0].second;
	EXPECT_FALSE(c.Send("x"));
}

TEST(WebSocket, CloseSendsNormalClosureAndSilencesCallbacks)
{
	WebSocketClient idle;
	idle.Close(); // before any Connect: nothing happens
	EXPECT_FALSE(idle.Send("x"));

	WebSocketClient c;
	Recorder r;
	ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss"), "/ws/close-test"));
	ASSERT_TRUE(c.Send("cmd:burst200")); // messages still in flight while we close
	c.Close();
	size_t seen = r.messages.size();
	EXPECT_FALSE(c.Send("x"));
	json server_saw = WaitServerClose("/ws/close-test");
	ASSERT_TRUE(server_saw.is_array());
	EXPECT_EQ(server_saw[1], 1000);
	std::this_thread::sleep_for(100ms);
	std::lock_guard<std::mutex> l(r.mutex);
	EXPECT_EQ(r.messages.size(), seen);
	EXPECT_TRUE(r.closes.empty());
}

TEST(WebSocket, ConnectOnAnOpenClientClosesTheOldOneQuietly)
{
	WebSocketClient c;
	Recorder first, second;
	ASSERT_TRUE(ConnectTo(c, first, g_peer->Url("wss"), "/ws/first"));
	ASSERT_TRUE(ConnectTo(c, second, g_peer->Url("ws"), "/ws/second"));
	ASSERT_TRUE(c.Send("hi"));
	ASSERT_TRUE(second.WaitMessages(1));
	EXPECT_EQ(second.messages[0], "echo:hi");
	json seen = WaitServerClose("/ws/first");
	ASSERT_TRUE(seen.is_array());
	EXPECT_EQ(seen[1], 1000);
	EXPECT_TRUE(first.closes.empty());
	EXPECT_TRUE(first.messages.empty());
	c.Close();
	EXPECT_TRUE(second.closes.empty());
}

TEST(WebSocket, CloseFromInsideOnMessage)
{
	auto c = std::make_unique<WebSocketClient>();
	Recorder r;
	std::mutex m;
	std::condition_variable cv;
	bool returned = false;
	ASSERT_TRUE(ConnectTo(*c, r, g_peer->Url("wss"), "/ws/close-inside", "t", [&](const std::string &) {
		c->Close();
		std::lock_guard<std::mutex> l(m);
		returned = true;
		cv.notify_all();
	}));
	ASSERT_TRUE(c->Send("cmd:burst50"));
	{
		std::unique_lock<std::mutex> l(m);
		ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return returned; }));
	}
	EXPECT_FALSE(c->Send("x"));
	json seen = WaitServerClose("/ws/close-inside");
	ASSERT_TRUE(seen.is_array());
	EXPECT_EQ(seen[1], 1000);
	// The client can connect again right away and works.
	Recorder again;
	ASSERT_TRUE(ConnectTo(*c, again, g_peer->Url("ws")));
	ASSERT_TRUE(c->Send("again"));
	ASSERT_TRUE(again.WaitMessages(1));
	c.reset();
	std::this_thread::sleep_for(100ms);
	std::lock_guard<std::mutex> l(r.mutex);
	EXPECT_EQ(r.messages.size(), 1u);
	EXPECT_TRUE(r.closes.empty());
	EXPECT_TRUE(again.closes.empty());
}

TEST(WebSocket, ConcurrentSendsArriveWhole)
{
	WebSocketClient c;
	Recorder r;
	ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss")));
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t) {
		threads.emplace_back([&, t] {
			for (int s = 0; s < 125; ++s) {
				std::string tag = "m:" + std::to_string(t) + ":" + std::to_string(s) + ":";
				if (!c.Send(tag + Pattern(100 + (t * 977 + s * 131) % 3000)))
					++failures;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures, 0);
	ASSERT_TRUE(c.Send("cmd:stats"));
	ASSERT_TRUE(r.WaitMessages(1));
	EXPECT_EQ(json::parse(r.messages[0]), json({{"bad", 0}, {"count", 1000}}));
	c.Close();
}

long ResidentKiB()
{
	long kib = 0;
	if (FILE *f = std::fopen("/proc/self/status", "r")) {
		char line[256];
		while (std::fgets(line, sizeof(line), f))
			if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
				break;
		std::fclose(f);
	}
	return kib;
}

// Log lines of the connection services, for the cases that check them.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void CaptureLog(platform::LogLevel, const char *message)
{
	std::lock_guard<std::mutex> lock(g_log_mutex);
	g_log.emplace_back(message);
}

size_t LogLinesWith(const std::string &needle)
{
	std::lock_guard<std::mutex> lock(g_log_mutex);
	return std::count_if(g_log.begin(), g_log.end(),
			     [&](const std::string &l) { return l.find(needle) != std::string::npos; });
}

// A source destroyed on OBS's UI thread sends its farewell this way: a peer that has stopped
// reading must not hold the caller, however much is waiting to go out, nor grow the memory.
// Past the queue's bound the connection counts as dead: it ends once, logged once, and the next
// connection works.
TEST(WebSocket, SendWithoutWaitingToAPeerThatReadsNothingIsBounded)
{
	platform::SetLogSink(CaptureLog);
	WebSocketClient c;
	Recorder r;
	ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss")));
	ASSERT_TRUE(c.SendWithoutWaiting("cmd:stall"));
	const std::string big = Pattern(256 * 1024);
	const long rss_before = ResidentKiB();
	const auto start = std::chrono::steady_clock::now();
	auto longest = std::chrono::steady_clock::duration::zero();
	int accepted = 0;
	bool refused = false;
	for (int i = 0; i < 256; ++i) { // 64 MiB: far more than the socket buffers hold
		const auto t = std::chrono::steady_clock::now();
		const bool ok = c.SendWithoutWaiting(big);
		longest = std::max(longest, std::chrono::steady_clock::now() - t);
		if (ok) {
			EXPECT_FALSE(refused) << "a send was taken after the queue was found full";
			++accepted;
		} else {
			refused = true;
		}
	}
	const long rss_growth = ResidentKiB() - rss_before;
	using ms = std::chrono::milliseconds;
	std::printf(
	    "[ figures ] 256 sends of 256 KiB to a stalled peer: %lld ms in all, longest %lld ms, %d taken, "
	    "resident memory +%ld KiB\n",
	    static_cast<long long>(std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - start).count()),
	    static_cast<long long>(std::chrono::duration_cast<ms>(longest).count()), accepted, rss_growth);
	EXPECT_TRUE(refused);
	// The queue (1 MiB) plus what the kernel's socket buffers took before the peer stalled.
	EXPECT_LT(accepted, 64);
	EXPECT_LT(rss_growth, 32 * 1024) << "the unsent messages are still held";
	ASSERT_TRUE(r.WaitCloses(1));
	EXPECT_EQ(r.closes[0], std::make_pair(1006, std::string("send queue full")));
	EXPECT_EQ(LogLinesWith("Signaling send queue full"), 1u);

	// The next connection carries messages as before.
	ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss")));
	ASSERT_TRUE(c.SendWithoutWaiting("after the flood"));
	ASSERT_TRUE(r.WaitMessages(1));
	EXPECT_EQ(r.messages[0], "echo:after the flood");
	c.Close();
	EXPECT_EQ(r.closes.size(), 1u);
	platform::SetLogSink(nullptr);
}

// An incoming message over 1 MiB, in one frame or in fragments, is a protocol error: the
// connection ends with 1009 toward the peer and to on_close, and nothing partial is delivered.
TEST(WebSocket, IncomingMessageOverTheLimitClosesWith1009)
{
	platform::SetLogSink(CaptureLog);
	for (const char *cmd : {"cmd:big1100000", "cmd:frag1100000"}) {
		SCOPED_TRACE(cmd);
		const std::string path = std::string("/ws/toobig-") + (cmd + 4);
		const size_t logged = LogLinesWith("connection closed (1009)");
		WebSocketClient c;
		Recorder r;
		ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss"), path));
		ASSERT_TRUE(c.Send(cmd));
		ASSERT_TRUE(r.WaitCloses(1));
		EXPECT_EQ(r.closes[0], std::make_pair(1009, std::string("message too big")));
		EXPECT_TRUE(r.messages.empty());
		EXPECT_EQ(LogLinesWith("connection closed (1009)"), logged + 1);
		json seen = WaitServerClose(path);
		ASSERT_TRUE(seen.is_array());
		EXPECT_EQ(seen[1], 1009);
		// A message at the limit still arrives whole.
		ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss"), path + "-limit"));
		ASSERT_TRUE(c.Send("cmd:big1048576"));
		ASSERT_TRUE(r.WaitMessages(1));
		EXPECT_EQ(r.messages[0], Pattern(1048576));
		c.Close();
	}
	platform::SetLogSink(nullptr);
}

// A source's farewell goes out without waiting and the module's unload closes the connection
// right after: the close must not overtake what was handed over before it.
TEST(WebSocket, CloseSendsWhatWasHandedOverWithoutWaitingFirst)
{
	for (const char *peer : {"ws", "wss"}) {
		SCOPED_TRACE(peer);
		const std::string path = std::string("/ws/farewell-") + peer;
		WebSocketClient c;
		Recorder r;
		ASSERT_TRUE(ConnectTo(c, r, g_peer->Url(peer), path));
		for (int s = 0; s < 50; ++s) {
			std::string tag = "m:0:" + std::to_string(s) + ":";
			ASSERT_TRUE(c.SendWithoutWaiting(tag + Pattern(100 + (s * 131) % 3000)));
		}
		c.Close();
		json seen = WaitServerClose(path);
		ASSERT_TRUE(seen.is_array());
		EXPECT_EQ(seen[1], 1000);
		EXPECT_EQ(seen[3], 50);
		EXPECT_EQ(seen[4], 0);
	}
}

TEST(WebSocket, DestroyWhileOpenRunsNoCallback)
{
	Recorder r;
	{
		WebSocketClient c;
		ASSERT_TRUE(ConnectTo(c, r, g_peer->Url("wss")));
		ASSERT_TRUE(c.Send("cmd:burst500"));
	}
	size_t seen = r.messages.size();
	std::this_thread::sleep_for(100ms);
	std::lock_guard<std::mutex> l(r.mutex);
	EXPECT_EQ(r.messages.size(), seen);
	EXPECT_TRUE(r.closes.empty());
}

} // namespace
