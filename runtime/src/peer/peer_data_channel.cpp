// The control data channel: binding the phone's channel and answering its messages.

#include "peer/peer_internal.hpp"

#include "peer/ctrl_protocol.hpp"
#include "runtime.hpp"

#include <cstring>

namespace relmux {

using namespace peer_detail;

namespace {

// What may wait for the signaling thread: a phone that sends faster than its messages are
// handled loses the newest ones (a ping then goes unanswered, as over a lossy path) instead of
// growing the memory without end.
constexpr int kMaxPendingCtrlMessages = 256;
constexpr size_t kMaxPendingCtrlBytes = 1024 * 1024;

void OnMessageString(GstWebRTCDataChannel *, gchar *text, gpointer data)
{
	if (auto peer = LockRelay(data))
		peer->HandleChannelMessage(text ? std::string(text) : std::string(), false);
}

void OnMessageData(GstWebRTCDataChannel *, GBytes *bytes, gpointer data)
{
	auto peer = LockRelay(data);
	if (!peer)
		return;
	gsize size = 0;
	const void *raw = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
	peer->HandleChannelMessage(raw ? std::string(static_cast<const char *>(raw), size) : std::string(), true);
}

} // namespace

int32_t Peer::SendCtrlMessage(const uint8_t *data, size_t len)
{
	const std::string text(reinterpret_cast<const char *>(data), len);
	int32_t result = RELMUX_ERR_CHANNEL_NOT_OPEN;
	runtime_->signaling_thread->Invoke([&] {
		std::lock_guard<std::mutex> lock(channel_mutex_);
		if (!data_channel_)
			return;
		GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
		g_object_get(data_channel_, "ready-state", &state, nullptr);
		if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
			return;
		// A text message ends at its first NUL: one that holds a NUL cannot go out whole.
		if (text.find('\0') != std::string::npos) {
			result = RELMUX_ERR_SEND;
			return;
		}
		GError *error = nullptr;
		result = gst_webrtc_data_channel_send_string_full(data_channel_, text.c_str(), &error)
			     ? RELMUX_OK
			     : RELMUX_ERR_SEND;
		g_clear_error(&error);
	});
	return result;
}

void Peer::HandleDataChannel(GstWebRTCDataChannel *channel)
{
	if (destroyed_ || !channel)
		return;
	gchar *label = nullptr;
	g_object_get(channel, "label", &label, nullptr);
	const bool accepted = IsControlChannelLabel(label);
	g_free(label);
	if (!accepted)
		return;
	auto self = shared_from_this();
	// Handlers go on here, inside on-data-channel: connected any later, first messages are lost.
	std::lock_guard<std::mutex> lock(channel_mutex_);
	if (destroyed_)
		return;
	if (data_channel_) {
		for (gulong id : channel_handlers_)
			g_signal_handler_disconnect(data_channel_, id);
		gst_object_unref(data_channel_);
	}
	channel_handlers_.clear();
	data_channel_ = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
	channel_handlers_.push_back(Connect(channel, "on-message-string", G_CALLBACK(OnMessageString), self));
	channel_handlers_.push_back(Connect(channel, "on-message-data", G_CALLBACK(OnMessageData), self));
}

void Peer::HandleChannelMessage(std::string bytes, bool binary)
{
	if (destroyed_)
		return;
	const size_t size = bytes.size();
	if (ctrl_pending_ >= kMaxPendingCtrlMessages || ctrl_pending_bytes_ + size > kMaxPendingCtrlBytes) {
		if (!ctrl_dropping_.exchange(true))
			runtime_->Log(kLogWarning,
				      "Control channel: the phone sends faster than its messages are handled; "
				      "dropping them until the backlog has cleared");
		return;
	}
	++ctrl_pending_;
	ctrl_pending_bytes_ += size;
	WeakPeer weak = weak_from_this();
	runtime_->signaling_thread->Post([weak, bytes = std::move(bytes), binary] {
		auto self = weak.lock();
		if (!self)
			return;
		self->ctrl_pending_bytes_ -= bytes.size();
		if (--self->ctrl_pending_ == 0)
			self->ctrl_dropping_ = false; // the burst is over
		self->OnMessageOnSignaling(bytes, binary);
	});
}

void Peer::OnMessageOnSignaling(const std::string &bytes, bool binary)
{
	if (destroyed_)
		return;
	const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
	int64_t seq = 0, t_send_ms = 0;
	if (ParseCtrlPing(data, bytes.size(), binary, &seq, &t_send_ms)) {
		RequestStatsUpdate();
		double jitter_ms;
		{
			std::lock_guard<std::mutex> lock(telemetry_mutex_);
			jitter_ms = telemetry_.telemetry.jitter_buffer_ms;
		}
		const std::string pong = FormatCtrlPong(seq, t_send_ms, jitter_ms);
		if (pong.empty())
			return;
		std::lock_guard<std::mutex> lock(channel_mutex_);
		if (!data_channel_)
			return;
		GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
		g_object_get(data_channel_, "ready-state", &state, nullptr);
		if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
			gst_webrtc_data_channel_send_string(data_channel_, pong.c_str());
		return;
	}
	if (config_.on_ctrl_message)
		config_.on_ctrl_message(config_.user_data, bytes.empty() ? nullptr : data, bytes.size());
}

} // namespace relmux
