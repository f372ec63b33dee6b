#include "loop_thread.hpp"

#include "platform/thread_name.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace relmux {

namespace {

struct PostedClosure {
	std::function<void()> fn;
};

gboolean RunPosted(gpointer data)
{
	auto *closure = static_cast<PostedClosure *>(data);
	closure->fn();
	return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data)
{
	delete static_cast<PostedClosure *>(data);
}

} // namespace

LoopThread::LoopThread(std::string name) : name_(std::move(name))
{
	context_ = g_main_context_new();
	loop_ = g_main_loop_new(context_, FALSE);
}

LoopThread::~LoopThread()
{
	Stop();
	g_main_loop_unref(loop_);
	g_main_context_unref(context_);
}

bool LoopThread::Start()
{
	if (thread_.joinable())
		return true;
	// Not waited for: the runtime starts three of these on its host's thread. Nothing reaches the
	// thread before Start returns, and whatever is posted to it later is ordered after this
	// write by the context's lock.
	try {
		thread_ = std::thread([this] {
			g_main_context_push_thread_default(context_);
			Run();
		});
	} catch (const std::system_error &) {
		return false;
	}
	// Named from here, so the name is there when Start returns.
	platform::SetThreadName(thread_.native_handle(), name_.c_str());
	thread_id_ = thread_.get_id();
	return true;
}

void LoopThread::Run()
{
	g_main_loop_run(loop_);
	// Closures posted before Stop still run, so nothing waiting on them is left hanging.
	while (g_main_context_iteration(context_, FALSE)) {
	}
	g_main_context_pop_thread_default(context_);
}

void LoopThread::Stop()
{
	if (!thread_.joinable())
		return;
	Post([this] { g_main_loop_quit(loop_); });
	thread_.join();
	thread_id_ = {};
}

bool LoopThread::IsCurrent() const
{
	return thread_.joinable() && std::this_thread::get_id() == thread_id_;
}

void LoopThread::Invoke(const std::function<void()> &fn)
{
	if (IsCurrent() || !thread_.joinable()) {
		fn();
		return;
	}
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	Post([&] {
		fn();
		std::lock_guard<std::mutex> lock(m);
		done = true;
		cv.notify_one();
	});
	std::unique_lock<std::mutex> lock(m);
	cv.wait(lock, [&] { return done; });
}

void LoopThread::Post(std::function<void()> fn)
{
	GSource *source = g_idle_source_new();
	g_source_set_priority(source, G_PRIORITY_DEFAULT);
	g_source_set_callback(source, RunPosted, new PostedClosure{std::move(fn)}, FreePosted);
	g_source_attach(source, context_);
	g_source_unref(source);
}

} // namespace relmux
