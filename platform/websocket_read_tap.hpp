#pragma once
// A pass-through stream layer for Boost.Beast that remembers the last bytes read through it.
// It sits between a websocket::stream and its next layer, so over TLS it sees the plain
// WebSocket frames.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

namespace platform {

template<class NextLayer> class ReadTap {
public:
	using next_layer_type = NextLayer;
	using executor_type = typename NextLayer::executor_type;
	static constexpr size_t kKeep = 256; // more than the largest control frame (127 bytes)

	template<class... Args> explicit ReadTap(Args &&...args) : next_(std::forward<Args>(args)...) {}

	next_layer_type &next_layer() noexcept { return next_; }
	const next_layer_type &next_layer() const noexcept { return next_; }
	executor_type get_executor() noexcept { return next_.get_executor(); }

	template<class MutableBuffers, class ReadHandler>
	auto async_read_some(const MutableBuffers &buffers, ReadHandler &&handler)
	{
		return boost::asio::async_compose<ReadHandler, void(boost::system::error_code, size_t)>(
		    ReadOp<MutableBuffers>{this, buffers}, handler, next_);
	}

	template<class ConstBuffers, class WriteHandler>
	auto async_write_some(const ConstBuffers &buffers, WriteHandler &&handler)
	{
		return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
	}

	// Copies the kept bytes, oldest first, into `out` (room for kKeep); returns their count.
	size_t Tail(unsigned char *out) const
	{
		size_t n = std::min(total_, kKeep);
		size_t start = (total_ - n) % kKeep;
		size_t first = std::min(n, kKeep - start);
		std::memcpy(out, ring_.data() + start, first);
		std::memcpy(out + first, ring_.data(), n - first);
		return n;
	}

private:
	template<class MutableBuffers> struct ReadOp {
		ReadTap *tap;
		MutableBuffers buffers;
		bool started = false;

		template<class Self> void operator()(Self &self, boost::system::error_code ec = {}, size_t n = 0)
		{
			if (!started) {
				started = true;
				tap->next_.async_read_some(buffers, std::move(self));
				return;
			}
			tap->Keep(buffers, n);
			self.complete(ec, n);
		}
	};

	template<class MutableBuffers> void Keep(const MutableBuffers &buffers, size_t n)
	{
		auto end = boost::asio::buffer_sequence_end(buffers);
		for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && n > 0; ++it) {
			boost::asio::mutable_buffer b(*it);
			size_t k = std::min(b.size(), n);
			Append(static_cast<const unsigned char *>(b.data()), k);
			n -= k;
		}
	}

	void Append(const unsigned char *p, size_t k)
	{
		if (k > kKeep) {
			p += k - kKeep;
			k = kKeep;
		}
		size_t pos = total_ % kKeep;
		size_t first = std::min(k, kKeep - pos);
		std::memcpy(ring_.data() + pos, p, first);
		std::memcpy(ring_.data(), p + first, k - first);
		total_ += k;
	}

	NextLayer next_;
	std::array<unsigned char, kKeep> ring_{};
	size_t total_ = 0; // bytes ever read
};

// Found by argument-dependent lookup when the websocket stream ends its next layer, which it
// does once close frames have crossed (or after failing the connection). A peer that resets
// the connection instead of finishing it cleanly does not change what was already said, so a
// failure of this last step is not reported: Beast would report it in place of the peer's
// close status (or of the reason it failed the connection).
template<class NextLayer>
void teardown(boost::beast::role_type role, ReadTap<NextLayer> &stream, boost::system::error_code &ec)
{
	using boost::beast::websocket::teardown;
	teardown(role, stream.next_layer(), ec);
	ec = {};
}

template<class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadTap<NextLayer> &stream, TeardownHandler &&handler)
{
	boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
	    [role, &stream, started = false](auto &self, boost::system::error_code = {}) mutable {
		    if (!started) {
			    started = true;
			    using boost::beast::websocket::async_teardown;
			    async_teardown(role, stream.next_layer(), std::move(self));
			    return;
		    }
		    self.complete(boost::system::error_code());
	    },
	    handler, stream.next_layer());
}

} // namespace platform
