#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <thread>

namespace relmux {

// One named thread running a GMainLoop on its own GMainContext. GStreamer work is
// marshalled onto it with Invoke (wait for the result) or Post (fire and forget).
class LoopThread {
public:
	explicit LoopThread(std::string name);
	~LoopThread();
	LoopThread(const LoopThread &) = delete;
	LoopThread &operator=(const LoopThread &) = delete;

	bool Start();
	// Runs every closure already posted, then ends the loop and joins the thread.
	void Stop();

	bool IsCurrent() const;
	GMainContext *Context() const { return context_; }
	const std::string &Name() const { return name_; }

	// Runs fn on this thread and waits for it; runs it inline when called from this thread.
	void Invoke(const std::function<void()> &fn);
	void Post(std::function<void()> fn);

private:
	void Run();

	std::string name_;
	GMainContext *context_ = nullptr;
	GMainLoop *loop_ = nullptr;
	std::thread thread_;
	std::thread::id thread_id_;
};

} // namespace relmux
