#pragma once

// Helpers shared by the files that make up Peer: the wait state of a negotiation step, the weak
// relays through which GStreamer signals reach their peer, and element construction.

#include "peer/peer.hpp"

#include <gst/gst.h>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace relmux {

// The wait state of one negotiation step: the caller waits, the promise reply completes it on
// "norvane_sig", a pipeline failure completes it as failed.
class Completion {
public:
	void Finish(bool ok, std::string answer = {})
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (done_)
			return;
		done_ = true;
		ok_ = ok;
		answer_ = std::move(answer);
		cv_.notify_all();
	}
	bool Wait()
	{
		std::unique_lock<std::mutex> lock(mutex_);
		cv_.wait(lock, [this] { return done_; });
		return ok_;
	}
	std::string Answer()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return answer_;
	}

private:
	std::mutex mutex_; // guards the three fields below
	std::condition_variable cv_;
	bool done_ = false;
	bool ok_ = false;
	std::string answer_;
};

namespace peer_detail {

inline int64_t MonotonicUs()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Signal handlers reach their peer through a weak reference: a signal that fires while the
// peer is being torn down finds nothing and does nothing.
using WeakPeer = std::weak_ptr<Peer>;

inline gpointer NewRelay(const std::shared_ptr<Peer> &peer)
{
	return new WeakPeer(peer);
}

inline void FreeRelay(gpointer data, GClosure *)
{
	delete static_cast<WeakPeer *>(data);
}

inline void FreeRelayNotify(gpointer data)
{
	delete static_cast<WeakPeer *>(data);
}

inline std::shared_ptr<Peer> LockRelay(gpointer data)
{
	return static_cast<WeakPeer *>(data)->lock();
}

inline gulong Connect(gpointer instance, const char *signal, GCallback callback, const std::shared_ptr<Peer> &peer,
		      bool after = false)
{
	return g_signal_connect_data(instance, signal, callback, NewRelay(peer), FreeRelay,
				     after ? G_CONNECT_AFTER : GConnectFlags(0));
}

inline GstElement *Make(const char *factory)
{
	return gst_element_factory_make(factory, nullptr);
}

inline GstElement *MakeCapsFilter(const char *caps_text)
{
	GstElement *filter = Make("capsfilter");
	if (!filter)
		return nullptr;
	GstCaps *caps = gst_caps_from_string(caps_text);
	g_object_set(filter, "caps", caps, nullptr);
	gst_caps_unref(caps);
	return filter;
}

} // namespace peer_detail

} // namespace relmux
