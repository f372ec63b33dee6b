#include "platform/websocket_transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using platform::WebSocketTransport;

std::string Message(int i)
{
	std::string text = "msg:" + std::to_string(i) + ":";
	// Some large ones, so that several are still queued when the close is asked for (all of them
	// together stay within the 1 MiB that may wait to go out).
	size_t size = i % 7 == 3 ? 96 * 1024 : 100 + i * 37;
	static const std::string block = "0123456789abcdefghijklmnopqrstuvwxyz";
	while (text.size() < size)
		text += block;
	text.resize(size);
	return text;
}

// How many of this process's threads have this name.
int ThreadsNamed(const std::string &wanted)
{
	int n = 0;
	DIR *dir = opendir("/proc/self/task");
	if (!dir)
		return -1;
	while (dirent *e = readdir(dir)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string name;
		std::getline(comm, name);
		n += name == wanted;
	}
	closedir(dir);
	return n;
}

// One WebSocket connection on loopback, served on a thread of its own: it either records every
// message until the client's close frame, or stops reading after the upgrade until released.
class LoopbackServer {
public:
	enum class Mode { Record, Stall };

	explicit LoopbackServer(Mode mode) : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0))
	{
		if (mode == Mode::Stall) // small buffers fill sooner; inherited by the accepted socket
			acceptor_.set_option(net::socket_base::receive_buffer_size(4096));
		thread_ = std::thread([this, mode] { Serve(mode); });
	}
	~LoopbackServer()
	{
		Release();
		if (thread_.joinable())
			thread_.join();
	}

	unsigned short Port() const { return acceptor_.local_endpoint().port(); }
	void Release() { release_.set_value_once(); }

	struct Seen {
		std::vector<std::string> messages;
		int close_code = -1; // the client's close status; -1 when the connection ended otherwise
		std::string error;
	};
	// Waits (bounded) until the connection has ended.
	bool Wait(Seen *seen)
	{
		if (done_.wait_for(60s) != std::future_status::ready)
			return false;
		*seen = done_.get();
		return true;
	}

private:
	struct Once {
		std::promise<void> p;
		std::once_flag flag;
		void set_value_once()
		{
			std::call_once(flag, [this] { p.set_value(); });
		}
	};

	void Serve(Mode mode)
	{
		Seen seen;
		try {
			websocket::stream<tcp::socket> ws(acceptor_.accept());
			ws.read_message_max(0);
			ws.accept();
			if (mode == Mode::Stall) {
				release_.p.get_future().wait();
				beast::get_lowest_layer(ws).close();
			} else {
				for (;;) {
					beast::flat_buffer buffer;
					beast::error_code ec;
					ws.read(buffer, ec);
					if (ec == websocket::error::closed) {
						seen.close_code = ws.reason().code;
						break;
					}
					if (ec) {
						seen.error = ec.message();
						break;
					}
					seen.messages.push_back(beast::buffers_to_string(buffer.data()));
				}
			}
		} catch (const std::exception &e) {
			seen.error = e.what();
		}
		promise_.set_value(std::move(seen));
	}

	net::io_context ioc_;
	tcp::acceptor acceptor_;
	Once release_;
	std::promise<Seen> promise_;
	std::future<Seen> done_ = promise_.get_future();
	std::thread thread_;
};

std::unique_ptr<WebSocketTransport> ConnectTo(const LoopbackServer &server)
{
	WebSocketTransport::Options o;
	o.host = "127.0.0.1";
	o.port = server.Port();
	o.secure = false;
	o.target = "/";
	o.user_agent = "transport-test";
	WebSocketTransport::ConnectError error;
	return WebSocketTransport::Connect(o, &error);
}

// The last messages of a source that OBS destroys right before the module unloads are queued
// without waiting and followed at once by the close: they must all go out, in order, first.
TEST(WebSocketTransport, ShutdownSendsTheQueuedMessagesBeforeTheCloseFrame)
{
	constexpr int kCount = 50;
	for (bool reading : {true, false}) { // with and without a Read waiting, as the receive thread has
		SCOPED_TRACE(reading ? "read pending" : "no read");
		LoopbackServer server(LoopbackServer::Mode::Record);
		auto transport = ConnectTo(server);
		ASSERT_TRUE(transport);
		std::thread reader;
		if (reading)
			reader = std::thread([&] {
				for (;;) {
					auto kind = transport->Read().kind;
					if (kind == WebSocketTransport::ReadKind::Closed ||
					    kind == WebSocketTransport::ReadKind::Error)
						return;
				}
			});
		for (int i = 0; i < kCount; ++i)
			ASSERT_TRUE(transport->QueueText(Message(i)));
		transport->Shutdown();
		EXPECT_FALSE(transport->WriteText("after shutdown"));
		transport->Abort();
		if (reader.joinable())
			reader.join();

		LoopbackServer::Seen seen;
		ASSERT_TRUE(server.Wait(&seen));
		EXPECT_EQ(seen.error, "");
		EXPECT_EQ(seen.close_code, 1000);
		ASSERT_EQ(seen.messages.size(), size_t(kCount));
		for (int i = 0; i < kCount; ++i)
			EXPECT_EQ(seen.messages[i], Message(i)) << "message " << i;
	}
}

// A peer that stops reading must not hold Shutdown: the queue never drains, yet it returns and
// the connection's I/O thread ends.
TEST(WebSocketTransport, ShutdownReturnsWhileThePeerReadsNothing)
{
	ASSERT_EQ(ThreadsNamed("norvane_ws_io"), 0);
	LoopbackServer server(LoopbackServer::Mode::Stall);
	auto transport = ConnectTo(server);
	ASSERT_TRUE(transport);
	// The I/O thread names itself once it runs.
	for (int i = 0; i < 1000 && ThreadsNamed("norvane_ws_io") != 1; ++i)
		std::this_thread::sleep_for(10ms);
	ASSERT_EQ(ThreadsNamed("norvane_ws_io"), 1);
	// Queued until the socket buffers are full and the queue has reached its bound, which ends
	// the connection: far more is offered than both hold.
	const std::string big(256 * 1024, 'x');
	int taken = 0;
	for (; taken < 256 && transport->QueueText(big); ++taken)
		std::this_thread::sleep_for(2ms);
	EXPECT_LT(taken, 256) << "the queue took everything";

	const auto start = std::chrono::steady_clock::now();
	auto shutdown = std::async(std::launch::async, [&] { transport->Shutdown(); });
	const bool returned = shutdown.wait_for(60s) == std::future_status::ready;
	const auto took = std::chrono::steady_clock::now() - start;
	if (!returned)
		transport->Abort(); // lets the test end and report
	ASSERT_TRUE(returned);
	std::printf("[ figures ] Shutdown after %d queued messages of 256 KiB to a stalled peer: %lld ms\n", taken,
		    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

	auto destroyed = std::async(std::launch::async, [&] { transport.reset(); }); // aborts and joins
	ASSERT_EQ(destroyed.wait_for(60s), std::future_status::ready);
	EXPECT_EQ(ThreadsNamed("norvane_ws_io"), 0);
	server.Release();
}

} // namespace
