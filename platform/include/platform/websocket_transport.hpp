#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One client WebSocket (ws or wss) on Boost.Beast. Connect blocks on the caller's thread
// through the name lookup (bounded), TCP, TLS (peer certificate and host name always verified against the default trust
// store, which honours SSL_CERT_FILE) and the upgrade; afterwards a private I/O thread drives
// the socket and Read, WriteText and Shutdown block until their step is done. Read may run on
// one thread while WriteText, QueueText and Shutdown run on others.
class WebSocketTransport {
public:
	// Lets another thread end a Connect at once: Cancel makes the Connect in progress that was
	// given this object fail (operation_aborted), and every later one as well. Any thread.
	class ConnectCancel {
	public:
		void Cancel();
		bool Cancelled() const;
		// For Connect: `hook` runs on Cancel (at once when that has happened) until ClearHook,
		// which waits for a hook still running.
		void SetHook(std::function<void()> hook);
		void ClearHook();

	private:
		mutable std::mutex mutex_;
		bool cancelled_ = false;
		std::function<void()> hook_;
	};

	struct Options {
		std::string host;
		unsigned short port = 443;
		bool secure = true;
		std::string target; // path with query
		std::string user_agent;
		std::vector<std::pair<std::string, std::string>> headers; // added after the upgrade's own
		std::shared_ptr<ConnectCancel> cancel;                    // optional
	};

	struct ConnectError {
		int http_status = 0; // the status when the server answered the upgrade with another one
		int value = 0;       // else the error value of the step that failed
	};

	enum class ReadKind { TextPart, TextEnd, Binary, Closed, Error };
	struct ReadResult {
		ReadKind kind = ReadKind::Error;
		std::string data;         // TextPart, TextEnd: bytes of this piece (at most 64 KiB; a whole
					  // message at most 1 MiB, a longer one ends the connection with 1009)
		int close_code = 0;       // Closed: the peer's status (1005 when it sent none); Error: when
					  // this side ended the connection, the status to report (1009 for a
					  // message over the limit, 1006 for a send queue over its limit)
		std::string close_reason; // Closed; Error with close_code: what ended it
		int error_value = 0;      // Error
	};

	static std::unique_ptr<WebSocketTransport> Connect(const Options &options, ConnectError *error);
	~WebSocketTransport(); // aborts, then joins the I/O thread; never call it on that thread

	WebSocketTransport(const WebSocketTransport &) = delete;
	WebSocketTransport &operator=(const WebSocketTransport &) = delete;

	// Next piece of the incoming stream.
	ReadResult Read();
	// One whole text message in one frame; waits until it is written.
	bool WriteText(const std::string &text);
	// The same without waiting: the message is written after those handed over before it. False
	// when the connection has ended. Holds back at most 1 MiB: a message that would exceed it
	// ends the connection instead (logged), since a peer that reads nothing is gone.
	bool QueueText(std::string text);
	// Sends a close frame with status 1000 after the messages handed over before it, and waits
	// briefly (about 2 s in all) for them and the peer's answer. Writes handed over later fail.
	void Shutdown();
	// Closes the socket; blocked and later calls end with an error.
	void Abort();

	class Impl;

private:
	explicit WebSocketTransport(std::unique_ptr<Impl> impl);
	std::unique_ptr<Impl> impl_;
};

} // namespace platform
