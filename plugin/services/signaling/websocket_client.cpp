#include "services/signaling/websocket_client.hpp"

#include "services/account/http.hpp"

#include "platform/thread_name.hpp"
#include "platform/websocket_transport.hpp"

#include <atomic>

namespace relmux {

// One connection's state, shared with its receive thread. A receive thread that was detached
// (Close from inside a callback) keeps the connection alive and touches nothing of the client.
struct WebSocketClient::Connection {
	std::mutex mutex;                                     // guards socket
	std::shared_ptr<platform::WebSocketTransport> socket; // null once closed
	std::atomic<bool> connected{false};
	std::atomic<bool> stopping{false}; // set by Close: no more callbacks
	std::atomic<int> peer_close_code{0}; // the peer's close status, set before connected clears
	MessageCallback on_message;
	CloseCallback on_close;
};

WebSocketClient::WebSocketClient() = default;

WebSocketClient::~WebSocketClient()
{
	Close();
}

bool WebSocketClient::Connect(const std::string &url, const std::string &path_with_query,
			      const std::string &bearer_token, OpenCallback on_open, MessageCallback on_message,
			      CloseCallback on_close)
{
	Close();
	peer_close_code_ = 0;

	ParsedUrl parsed = ParseUrl(url, path_with_query);
	if (!parsed.valid) {
		if (on_close)
			on_close(0, "Invalid WebSocket URL");
		return false;
	}

	platform::WebSocketTransport::Options options;
	options.host = parsed.host;
	options.port = parsed.port;
	options.secure = parsed.secure;
	options.target = parsed.path;
	options.user_agent = kUserAgent;
	options.headers.emplace_back("X-VivorovOdu-Protocol", kProtocolVersion);
	if (!bearer_token.empty())
		options.headers.emplace_back("Authorization", "Bearer " + bearer_token);
	options.cancel = cancel_;

	platform::WebSocketTransport::ConnectError error;
	std::shared_ptr<platform::WebSocketTransport> socket = platform::WebSocketTransport::Connect(options, &error);
	if (!socket) {
		if (on_close) {
			if (error.http_status != 0)
				on_close(error.http_status, "WebSocket upgrade rejected");
			else
				on_close(0, "WebSocket handshake error (" +
						std::to_string(static_cast<unsigned>(error.value)) + ")");
		}
		return false;
	}

	auto conn = std::make_shared<Connection>();
	conn->socket = std::move(socket);
	conn->on_message = std::move(on_message);
	conn->on_close = std::move(on_close);
	conn->connected = true;
	{
		std::lock_guard<std::mutex> lock(state_mutex_);
		conn_ = conn;
	}
	// Before the receive thread exists, so it precedes every message; Send already works.
	if (on_open)
		on_open();
	receive_thread_ = std::thread(&WebSocketClient::ReceiveLoop, conn);
	return true;
}

bool WebSocketClient::Send(const std::string &text)
{
	std::lock_guard<std::mutex> send_lock(send_mutex_);
	std::shared_ptr<platform::WebSocketTransport> socket;
	{
		std::lock_guard<std::mutex> lock(state_mutex_);
		if (!conn_ || !conn_->connected)
			return false;
		std::lock_guard<std::mutex> conn_lock(conn_->mutex);
		socket = conn_->socket;
	}
	return socket && socket->WriteText(text);
}

bool WebSocketClient::SendWithoutWaiting(const std::string &text)
{
	std::shared_ptr<platform::WebSocketTransport> socket;
	{
		std::lock_guard<std::mutex> lock(state_mutex_);
		if (!conn_ || !conn_->connected)
			return false;
		std::lock_guard<std::mutex> conn_lock(conn_->mutex);
		socket = conn_->socket;
	}
	return socket && socket->QueueText(text);
}

void WebSocketClient::Close()
{
	std::shared_ptr<Connection> conn;
	{
		std::lock_guard<std::mutex> lock(state_mutex_);
		conn = std::move(conn_);
	}
	if (conn) {
		peer_close_code_ = 0;
		conn->stopping = true;
		conn->connected = false;
		std::shared_ptr<platform::WebSocketTransport> socket;
		{
			std::lock_guard<std::mutex> lock(conn->mutex);
			socket = conn->socket;
		}
		if (socket)
			socket->Shutdown();
		CloseHandles(*conn);
	}
	if (receive_thread_.joinable()) {
		if (receive_thread_.get_id() == std::this_thread::get_id())
			receive_thread_.detach(); // inside a callback: the thread ends once it returns
		else
			receive_thread_.join();
	}
	// Joined: whatever the receive thread learnt of the peer's close is in place.
	if (conn)
		peer_close_code_ = conn->peer_close_code.load();
}

int WebSocketClient::PeerCloseCode() const
{
	return peer_close_code_.load();
}

void WebSocketClient::CancelConnect()
{
	cancel_->Cancel();
}

void WebSocketClient::CloseHandles(Connection &conn)
{
	std::shared_ptr<platform::WebSocketTransport> socket;
	{
		std::lock_guard<std::mutex> lock(conn.mutex);
		socket = std::move(conn.socket);
	}
	// A Read blocked on another thread ends now; the transport goes with the last holder.
	if (socket)
		socket->Abort();
}

void WebSocketClient::ReceiveLoop(std::shared_ptr<Connection> conn)
{
	platform::SetCurrentThreadName("norvane_ws_recv");
	std::string message;
	int code = 1006;
	std::string reason = "disconnected";
	using Kind = platform::WebSocketTransport::ReadKind;

	while (!conn->stopping) {
		std::shared_ptr<platform::WebSocketTransport> socket;
		{
			std::lock_guard<std::mutex> lock(conn->mutex);
			socket = conn->socket;
		}
		if (!socket)
			break;
		platform::WebSocketTransport::ReadResult r = socket->Read();
		socket.reset();
		if (r.kind == Kind::Error) {
			code = r.close_code != 0 ? r.close_code : 1006;
			reason = r.close_code != 0 ? std::move(r.close_reason)
						   : "WebSocket receive error " +
							 std::to_string(static_cast<unsigned>(r.error_value));
			break;
		}
		if (r.kind == Kind::Closed) {
			code = r.close_code;
			reason = std::move(r.close_reason);
			conn->peer_close_code = code;
			break;
		}
		if (r.kind == Kind::TextPart) {
			message += r.data;
		} else if (r.kind == Kind::TextEnd) {
			message += r.data;
			if (!conn->stopping && conn->on_message)
				conn->on_message(message);
			message.clear();
		}
		// Binary messages are not part of the protocol and are dropped.
		if (conn->stopping) {
			code = 1006;
			reason = "disconnected";
			break;
		}
	}
	conn->connected = false;
	// After Close the socket is Close's to end: cutting it here could beat the closing
	// handshake to the wire and the server would see an abnormal closure.
	if (conn->stopping)
		return;
	CloseHandles(*conn);
	if (conn->on_close)
		conn->on_close(code, reason);
}

} // namespace relmux
