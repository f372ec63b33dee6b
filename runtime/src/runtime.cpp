#include "runtime.hpp"

#include "warm_up.hpp"

#include <gst/gst.h>

#include <mutex>
#include <new>
#include <exception>

namespace relmux {

namespace {

void InitGStreamerOnce()
{
	static std::once_flag once;
	std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// The stand-in for the peer-connection factory: the elements every peer is built from.
bool ReceivePipelineAvailable()
{
	static const char *const kElements[] = {"webrtcbin", "dtlssrtpdec",  "rtph264depay",
						"h264parse", "rtpopusdepay", "opusdec",
						"appsink",   "audioconvert", "audioresample"};
	for (const char *name : kElements) {
		GstElementFactory *factory = gst_element_factory_find(name);
		if (!factory)
			return false;
		gst_object_unref(factory);
	}
	return true;
}

void ReleaseRuntime(relmux_runtime_t *rt)
{
	if (rt->warm_up_thread.joinable())
		rt->warm_up_thread.join();
	rt->factory_ready = false;
	rt->decoder_factory.reset();
	if (rt->audio_device) {
		rt->audio_device->StopPlayout();
		rt->audio_device->Terminate();
	}
	rt->audio_device.reset();
	for (auto *thread : {&rt->signaling_thread, &rt->worker_thread, &rt->network_thread}) {
		if (*thread)
			(*thread)->Stop();
	}
	rt->signaling_thread.reset();
	rt->worker_thread.reset();
	rt->network_thread.reset();
	delete rt;
}

} // namespace

int32_t CreateRuntime(relmux_log_fn log_fn, void *user_data, relmux_runtime_t **out)
{
	if (!out)
		return RELMUX_ERR_INVALID_ARG;
	*out = nullptr;

	auto *rt = new (std::nothrow) relmux_runtime();
	if (!rt)
		return RELMUX_ERR_CREATE;

	InitGStreamerOnce();
	rt->log_fn = log_fn;
	rt->user_data = user_data;

	rt->network_thread = std::make_unique<LoopThread>("norvane_net");
	rt->worker_thread = std::make_unique<LoopThread>("norvane_worker");
	rt->signaling_thread = std::make_unique<LoopThread>("norvane_sig");
	if (!rt->network_thread->Start() || !rt->worker_thread->Start() || !rt->signaling_thread->Start()) {
		ReleaseRuntime(rt);
		return RELMUX_ERR_CREATE;
	}

	rt->audio_device = std::make_shared<RelmuxPullAudioDeviceModule>();
	rt->decoder_factory = std::make_unique<HybridH264DecoderFactory>();

	if (!ReceivePipelineAvailable()) {
		rt->Log(kLogError, "CreatePeerConnectionFactory returned null");
		ReleaseRuntime(rt);
		return RELMUX_ERR_CREATE;
	}
	rt->factory_ready = true;
	// The certificates, plug-ins and first pipeline a peer needs are made now, beside the
	// caller rather than on its thread, so neither the host's start nor the first pairing waits.
	try {
		const HybridH264DecoderFactory *decoders = rt->decoder_factory.get();
		rt->warm_up_thread = std::thread([decoders] { WarmUp(*decoders); });
	} catch (const std::exception &) {
		// Without the thread the first peer makes all of it itself.
	}

	rt->Log(kLogInfo, "norvane_cam_webrtc runtime initialized (VA-API + FFmpeg H.264)");
	*out = rt;
	return RELMUX_OK;
}

void DestroyRuntime(relmux_runtime_t *runtime)
{
	if (!runtime)
		return;
	ReleaseRuntime(runtime);
}

} // namespace relmux
