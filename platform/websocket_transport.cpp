#include "platform/websocket_transport.hpp"

#include "platform/log.hpp"
#include "platform/name_lookup.hpp"
#include "platform/thread_name.hpp"
#include "platform/websocket_close_frame.hpp"
#include "websocket_read_tap.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// Steps of the connection set-up and the closing handshake are bounded like the platform's
// default socket time-outs.
constexpr auto kStepTimeout = std::chrono::seconds(30);
// A DNS server that never answers must not hold the connect for long.
constexpr auto kLookupTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// The longest incoming message: a signaling message is a few kilobytes (an SDP offer with its
// candidates stays far below this). A longer one is a protocol error and ends the connection
// with close status 1009, as WebSocket does; skipping it instead would still mean reading it.
constexpr size_t kMaxMessageBytes = 1024 * 1024;
// What QueueText may hold back while the peer does not read. Every outbound signaling message
// matters (answers, candidates, unpair), so none is dropped from a live connection: once this
// much is waiting the connection counts as dead and is cut, and the owner reconnects and
// announces its sources anew, as after any network failure.
constexpr size_t kMaxQueuedBytes = 1024 * 1024;

// The tap under the websocket layer lets a close status that Beast refuses (it accepts none
// below 1000) still be read off the wire.
using PlainStream = websocket::stream<ReadTap<beast::tcp_stream>>;
using TlsStream = websocket::stream<ReadTap<beast::ssl_stream<beast::tcp_stream>>>;

} // namespace

class WebSocketTransport::Impl {
public:
	virtual ~Impl() = default;
	virtual bool Connect(const Options &o, ConnectError *error) = 0;
	virtual ReadResult Read() = 0;
	virtual bool WriteText(const std::string &text) = 0;
	virtual bool QueueText(std::string text) = 0;
	virtual void Shutdown() = 0;
	virtual void Abort() = 0;
	virtual void Join() = 0;
};

namespace {

template<class WsStream> class BeastImpl final : public WebSocketTransport::Impl {
public:
	using ReadKind = WebSocketTransport::ReadKind;
	using ReadResult = WebSocketTransport::ReadResult;

	explicit BeastImpl(bool secure) : ssl_ctx_(ssl::context::tls_client)
	{
		if constexpr (kSecure)
			ws_.emplace(ioc_, ssl_ctx_);
		else
			ws_.emplace(ioc_);
		(void)secure;
	}

	~BeastImpl() override
	{
		Abort();
		Join();
	}

	bool Connect(const WebSocketTransport::Options &o, WebSocketTransport::ConnectError *error) override
	{
		auto fail = [&](const error_code &ec) {
			error->value = ec.value();
			return false;
		};
		// A Cancel from another thread stops the loop this thread runs, or the lookup's wait.
		struct HookGuard {
			WebSocketTransport::ConnectCancel *cancel;
			~HookGuard()
			{
				if (cancel)
					cancel->ClearHook();
			}
		} hook_guard{o.cancel.get()};
		if (o.cancel)
			o.cancel->SetHook([this] {
				cancelled_ = true;
				ioc_.stop();
			});
		const error_code aborted = net::error::operation_aborted;

		error_code ec;
		std::vector<ResolvedAddress> found;
		switch (LookupHost(o.host, o.port, SOCK_STREAM, AF_UNSPEC, kLookupTimeout, &cancelled_, &found)) {
		case LookupStatus::Ok:
			break;
		case LookupStatus::Cancelled:
			return fail(aborted);
		case LookupStatus::TimedOut:
			return fail(net::error::timed_out);
		case LookupStatus::Failed:
			return fail(net::error::host_not_found);
		}
		std::vector<tcp::endpoint> endpoints;
		for (const ResolvedAddress &a : found) {
			tcp::endpoint ep;
			std::memcpy(ep.data(), &a.addr, a.length);
			ep.resize(a.length);
			endpoints.push_back(ep);
		}

		auto &lowest = beast::get_lowest_layer(*ws_);
		lowest.expires_after(kStepTimeout);
		lowest.async_connect(endpoints, [&](const error_code &e, const tcp::endpoint &) { ec = e; });
		if (!RunHere())
			return fail(aborted);
		if (ec)
			return fail(ec);

		if constexpr (kSecure) {
			if (ssl_ctx_.set_default_verify_paths(ec); ec)
				return fail(ec);
			auto &tls = ws_->next_layer().next_layer();
			tls.set_verify_mode(ssl::verify_peer);
			SSL *native = tls.native_handle();
			X509_VERIFY_PARAM *param = SSL_get0_param(native);
			X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
			error_code addr_ec;
			net::ip::make_address(o.host, addr_ec);
			int ok = addr_ec ? X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), 0)
					 : X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str());
			if (ok != 1 || (addr_ec && SSL_set_tlsext_host_name(native, o.host.c_str()) != 1))
				return fail(
				    error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category()));
			lowest.expires_after(kStepTimeout);
			tls.async_handshake(ssl::stream_base::client, [&](const error_code &e) { ec = e; });
			if (!RunHere())
				return fail(aborted);
			if (ec)
				return fail(ec);
		}

		ws_->set_option(websocket::stream_base::decorator([&o](websocket::request_type &req) {
			req.set(http::field::user_agent, o.user_agent);
			for (const auto &h : o.headers)
				req.insert(h.first, h.second);
		}));
		bool default_port = o.port == (o.secure ? 443 : 80);
		std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
		if (!default_port)
			host += ":" + std::to_string(o.port);
		websocket::response_type response;
		lowest.expires_after(kStepTimeout);
		ws_->async_handshake(response, host, o.target, [&](const error_code &e) { ec = e; });
		if (!RunHere())
			return fail(aborted);
		if (ec) {
			if (ec == websocket::error::upgrade_declined)
				error->http_status = static_cast<int>(response.result_int());
			return fail(ec);
		}

		// No timers from here: a websocket time-out timer would outlive the socket and hold up the
		// I/O thread's end; the closing handshake is bounded in Shutdown instead.
		lowest.expires_never();
		ws_->read_message_max(kMaxMessageBytes);
		ws_->auto_fragment(false);
		ws_->text(true);

		// From here a Cancel would stop the connection's own I/O thread: the hook goes first.
		if (o.cancel) {
			o.cancel->ClearHook();
			hook_guard.cancel = nullptr;
		}
		if (cancelled_)
			return fail(aborted);
		ioc_.restart();
		work_.emplace(net::make_work_guard(ioc_)); // keeps the I/O thread up until Abort
		io_thread_ = std::thread([this] {
			SetCurrentThreadName("norvane_ws_io");
			ioc_.run();
		});
		return true;
	}

	ReadResult Read() override
	{
		auto done = std::make_shared<std::promise<ReadResult>>();
		auto result = done->get_future();
		if (!Post([this, done] {
			    ws_->async_read_some(
				net::buffer(buffer_.get(), kReadBufferSize),
				[this, done](const error_code &ec, size_t n) { done->set_value(Classify(ec, n)); });
		    })) {
			ReadResult r;
			r.error_value = net::error::operation_aborted;
			if (send_queue_full_) {
				r.close_code = 1006;
				r.close_reason = "send queue full";
			}
			return r;
		}
		return result.get();
	}

	bool WriteText(const std::string &text) override
	{
		auto done = std::make_shared<std::promise<bool>>();
		auto result = done->get_future();
		if (!Post([this, done, text] { QueueWrite(text, done); }))
			return false;
		return result.get();
	}

	bool QueueText(std::string text) override
	{
		const size_t size = text.size();
		{
			std::lock_guard<std::mutex> lock(post_mutex_);
			if (stopped_ || !io_thread_.joinable())
				return false;
			if (queued_bytes_ + size <= kMaxQueuedBytes) {
				queued_bytes_ += size;
				net::post(ioc_, [this, text = std::move(text)]() mutable {
					QueueWrite(std::move(text), nullptr);
				});
				return true;
			}
			send_queue_full_ = true;
		}
		Log(LogLevel::Warning, "Signaling send queue full (" + std::to_string(queued_bytes_.load()) +
					   " bytes waiting, the peer is not reading): connection closed");
		Abort();
		return false;
	}

	void Shutdown() override
	{
		auto done = std::make_shared<std::promise<void>>();
		auto result = done->get_future();
		if (!Post([this, done] { BeginClose(done); }))
			return;
		// One limit for the queued writes and the closing handshake together: a peer that stops
		// reading or never answers is cut off by the Abort that follows.
		result.wait_for(kCloseTimeout);
	}

	void Abort() override
	{
		std::lock_guard<std::mutex> lock(post_mutex_);
		if (stopped_)
			return;
		stopped_ = true;
		if (!io_thread_.joinable())
			return; // never connected: nothing runs
		net::post(ioc_, [this] {
			error_code ignored;
			beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
			beast::get_lowest_layer(*ws_).close();
			work_.reset();
		});
	}

	void Join() override
	{
		if (io_thread_.joinable())
			io_thread_.join();
	}

private:
	static constexpr bool kSecure = !std::is_same_v<WsStream, PlainStream>;

	// Runs the pending step on this thread; false when a Cancel ended it. Handlers left
	// pending then are destroyed with the context, never run.
	bool RunHere()
	{
		ioc_.restart();
		if (cancelled_)
			return false;
		ioc_.run();
		return !cancelled_;
	}

	// I/O thread: one write at a time, in the order they were handed over; once one fails the
	// rest fail too.
	void QueueWrite(std::string text, std::shared_ptr<std::promise<bool>> done)
	{
		if (write_failed_ || closing_) {
			if (done)
				done->set_value(false);
			else
				queued_bytes_ -= text.size();
			return;
		}
		writes_.push_back({std::move(text), std::move(done)});
		if (writes_.size() == 1)
			WriteNext();
	}

	void WriteNext()
	{
		ws_->async_write(net::buffer(writes_.front().text), [this](const error_code &ec, size_t) {
			Finish(writes_.front(), !ec);
			writes_.pop_front();
			if (ec) {
				for (auto &w : writes_)
					Finish(w, false);
				writes_.clear();
				write_failed_ = true;
			}
			if (!writes_.empty())
				WriteNext();
			else if (close_done_)
				SendClose();
		});
	}

	// I/O thread: reports a write's end to whoever waits, or releases its share of the queue.
	void Finish(auto &w, bool ok)
	{
		if (w.done)
			w.done->set_value(ok);
		else
			queued_bytes_ -= w.text.size();
	}

	// I/O thread: the close frame follows the writes handed over before it (Beast would send it
	// ahead of writes not yet started, and they would be lost); later writes are refused.
	void BeginClose(std::shared_ptr<std::promise<void>> done)
	{
		if (closing_) {
			done->set_value(); // a close is already under way
			return;
		}
		closing_ = true;
		close_done_ = std::move(done);
		if (writes_.empty())
			SendClose();
	}

	void SendClose()
	{
		ws_->async_close(websocket::close_code::normal,
				 [done = std::move(close_done_)](const error_code &) { done->set_value(); });
	}

	// Work reaches the I/O thread only while it still runs; once Abort posted its step,
	// nothing more is accepted (it would never be run).
	template<class F> bool Post(F &&f)
	{
		std::lock_guard<std::mutex> lock(post_mutex_);
		if (stopped_ || !io_thread_.joinable())
			return false;
		net::post(ioc_, std::forward<F>(f));
		return true;
	}

	ReadResult Classify(const error_code &ec, size_t n)
	{
		ReadResult r;
		if (ec == websocket::error::message_too_big) {
			// Beast has sent the close frame with 1009 already.
			Log(LogLevel::Warning, "Signaling message longer than " + std::to_string(kMaxMessageBytes) +
						   " bytes: connection closed (1009)");
			r.kind = ReadKind::Error;
			r.error_value = ec.value();
			r.close_code = 1009;
			r.close_reason = "message too big";
			return r;
		}
		if (ec && send_queue_full_) {
			r.kind = ReadKind::Error;
			r.error_value = ec.value();
			r.close_code = 1006;
			r.close_reason = "send queue full";
			return r;
		}
		if (ec == websocket::error::closed) {
			r.kind = ReadKind::Closed;
			const auto &reason = ws_->reason();
			r.close_code =
			    reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
			r.close_reason = std::string(reason.reason.data(), reason.reason.size());
			return r;
		}
		if (ec == websocket::error::bad_close_code) {
			// The peer closed with a status Beast does not accept; its frame is the last thing read.
			unsigned char tail[WsStream::next_layer_type::kKeep];
			size_t n = ws_->next_layer().Tail(tail);
			if (auto frame = FindTrailingCloseFrame(tail, n)) {
				r.kind = ReadKind::Closed;
				r.close_code = frame->code;
				r.close_reason = std::move(frame->reason);
				return r;
			}
		}
		if (ec) {
			r.kind = ReadKind::Error;
			r.error_value = ec.value();
			return r;
		}
		if (!ws_->got_text()) {
			r.kind = ReadKind::Binary;
			return r;
		}
		r.kind = ws_->is_message_done() ? ReadKind::TextEnd : ReadKind::TextPart;
		r.data.assign(buffer_.get(), n);
		return r;
	}

	net::io_context ioc_;
	ssl::context ssl_ctx_;
	std::optional<WsStream> ws_;
	std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
	std::unique_ptr<char[]> buffer_{new char[kReadBufferSize]};
	std::thread io_thread_;
	struct PendingWrite {
		std::string text;
		std::shared_ptr<std::promise<bool>> done; // null: nobody waits
	};
	std::deque<PendingWrite> writes_; // I/O thread only
	// Bytes handed to QueueText and not yet written or dropped; grows under post_mutex_.
	std::atomic<size_t> queued_bytes_{0};
	std::atomic<bool> send_queue_full_{false}; // QueueText cut the connection
	bool write_failed_ = false;       // I/O thread only
	bool closing_ = false;            // I/O thread only: Shutdown began
	// I/O thread only: the close waiting for writes_ to drain.
	std::shared_ptr<std::promise<void>> close_done_;
	std::mutex post_mutex_;
	bool stopped_ = false;              // guarded by post_mutex_
	std::atomic<bool> cancelled_{false}; // set by a ConnectCancel during Connect
};

} // namespace

void WebSocketTransport::ConnectCancel::Cancel()
{
	std::lock_guard<std::mutex> lock(mutex_);
	cancelled_ = true;
	if (hook_)
		hook_();
}

bool WebSocketTransport::ConnectCancel::Cancelled() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return cancelled_;
}

void WebSocketTransport::ConnectCancel::SetHook(std::function<void()> hook)
{
	std::lock_guard<std::mutex> lock(mutex_);
	hook_ = std::move(hook);
	if (cancelled_)
		hook_();
}

void WebSocketTransport::ConnectCancel::ClearHook()
{
	std::lock_guard<std::mutex> lock(mutex_);
	hook_ = nullptr;
}

WebSocketTransport::WebSocketTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketTransport::~WebSocketTransport() = default;

std::unique_ptr<WebSocketTransport> WebSocketTransport::Connect(const Options &options, ConnectError *error)
{
	ConnectError ignored;
	ConnectError *e = error ? error : &ignored;
	*e = ConnectError();
	std::unique_ptr<Impl> impl;
	try {
		if (options.secure)
			impl = std::make_unique<BeastImpl<TlsStream>>(true);
		else
			impl = std::make_unique<BeastImpl<PlainStream>>(false);
		if (!impl->Connect(options, e))
			return nullptr;
	} catch (const boost::system::system_error &ex) {
		e->value = ex.code().value();
		return nullptr;
	}
	return std::unique_ptr<WebSocketTransport>(new WebSocketTransport(std::move(impl)));
}

WebSocketTransport::ReadResult WebSocketTransport::Read()
{
	return impl_->Read();
}

bool WebSocketTransport::WriteText(const std::string &text)
{
	return impl_->WriteText(text);
}

bool WebSocketTransport::QueueText(std::string text)
{
	return impl_->QueueText(std::move(text));
}

void WebSocketTransport::Shutdown()
{
	impl_->Shutdown();
}

void WebSocketTransport::Abort()
{
	impl_->Abort();
}

} // namespace platform
