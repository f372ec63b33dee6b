#pragma once

#include "platform/websocket_transport.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace relmux {

// The signaling socket: a blocking Connect through the upgrade, a receive thread that hands
// whole text messages to on_message, a serialised Send and a Close usable from any thread
// (also from inside a callback). Lock order: send_mutex_ before state_mutex_.
class WebSocketClient {
public:
	using OpenCallback = std::function<void()>;
	using MessageCallback = std::function<void(const std::string &)>;
	using CloseCallback = std::function<void(int code, const std::string &reason)>;

	WebSocketClient();
	~WebSocketClient();
	WebSocketClient(const WebSocketClient &) = delete;
	WebSocketClient &operator=(const WebSocketClient &) = delete;

	// Blocks until the upgrade succeeded (on_open has run, the receive thread runs) or failed
	// (on_close has run once on this thread, no thread runs).
	bool Connect(const std::string &url, const std::string &path_with_query, const std::string &bearer_token,
		     OpenCallback on_open, MessageCallback on_message, CloseCallback on_close);
	// Sends one whole text message; false when not connected or the send failed.
	bool Send(const std::string &text);
	// Hands one whole text message to the connection and returns at once; it goes out after
	// the messages handed over before it. False when not connected. For callers that must not
	// wait on the network (a source being destroyed on the UI thread).
	bool SendWithoutWaiting(const std::string &text);
	// Ends the connection without reporting it; after it returns no callback runs (unless it
	// was called from inside a callback, which then finishes on its own).
	void Close();
	// Ends a Connect in progress at once (it fails, reporting through on_close as any failed
	// Connect does) and makes every later one fail: for shutting down. Any thread, any time.
	void CancelConnect();
	// The status the peer closed the connection that the last Close ended with, also when that
	// Close came first and silenced on_close; 0 when the peer had not closed it.
	int PeerCloseCode() const;

private:
	struct Connection;
	static void ReceiveLoop(std::shared_ptr<Connection> conn);
	static void CloseHandles(Connection &conn);

	// Lock order: send_mutex_ before state_mutex_.
	std::mutex send_mutex_;  // held for a whole Send
	std::mutex state_mutex_; // guards conn_ (each connection guards its own socket)
	std::shared_ptr<Connection> conn_;
	std::thread receive_thread_; // touched only by Connect and Close, which never overlap
	std::atomic<int> peer_close_code_{0};
	const std::shared_ptr<platform::WebSocketTransport::ConnectCancel> cancel_ =
	    std::make_shared<platform::WebSocketTransport::ConnectCancel>();
};

} // namespace relmux
