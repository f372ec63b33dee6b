#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One client WebSocket (ws or wss) on Boost.Beast. Connect blocks on the caller's thread
// through TCP, TLS (peer certificate and host name always verified against the default trust
// store, which honours SSL_CERT_FILE) and the upgrade; afterwards a private I/O thread drives
// the socket and Read, WriteText and Shutdown block until their step is done. Read may run on
// one thread while WriteText and Shutdown run on others; WriteText calls must not overlap.
class WebSocketTransport {
public:
	struct Options {
		std::string host;
		unsigned short port = 443;
		bool secure = true;
		std::string target; // path with query
		std::string user_agent;
		std::vector<std::pair<std::string, std::string>> headers; // added after the upgrade's own
	};

	struct ConnectError {
		int http_status = 0; // the status when the server answered the upgrade with another one
		int value = 0;       // else the error value of the step that failed
	};

	enum class ReadKind { TextPart, TextEnd, Binary, Closed, Error };
	struct ReadResult {
		ReadKind kind = ReadKind::Error;
		std::string data;         // TextPart, TextEnd: bytes of this piece (at most 64 KiB)
		int close_code = 0;       // Closed: the peer's status (1005 when it sent none)
		std::string close_reason; // Closed
		int error_value = 0;      // Error
	};

	static std::unique_ptr<WebSocketTransport> Connect(const Options &options, ConnectError *error);
	~WebSocketTransport(); // aborts, then joins the I/O thread; never call it on that thread

	WebSocketTransport(const WebSocketTransport &) = delete;
	WebSocketTransport &operator=(const WebSocketTransport &) = delete;

	// Next piece of the incoming stream.
	ReadResult Read();
	// One whole text message in one frame.
	bool WriteText(const std::string &text);
	// Sends a close frame with status 1000 and waits briefly for the peer's answer.
	void Shutdown();
	// Closes the socket; blocked and later calls end with an error.
	void Abort();

	class Impl;

private:
	explicit WebSocketTransport(std::unique_ptr<Impl> impl);
	std::unique_ptr<Impl> impl_;
};

} // namespace platform
