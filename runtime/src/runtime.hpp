#pragma once

#include "norvane_cam_webrtc.h"

#include "decode/hybrid_h264_decoder_factory.hpp"
#include "loop_thread.hpp"
#include "delivery/pull_audio_device.hpp"
#include "peer/sctp_stack_hold.hpp"
#include "runtime_log.hpp"

#include <memory>
#include <thread>

// The one media runtime of the process. Its three threads each own a GMainContext:
//  - "norvane_sig": signaling. Every webrtcbin signal and promise reply is marshalled here;
//    offers, answers, candidates, data channels and peer callbacks other than media run here.
//  - "norvane_worker": media control. Pipeline state changes and jitter-buffer latency
//    updates, which can block on streaming threads, so signaling never waits on them.
//  - "norvane_net": transport watch. Pipeline bus messages (ICE, DTLS and socket errors)
//    and statistics gathering.
struct relmux_runtime {
	relmux_log_fn log_fn = nullptr;
	void *user_data = nullptr;

	std::unique_ptr<relmux::LoopThread> network_thread;
	std::unique_ptr<relmux::LoopThread> worker_thread;
	std::unique_ptr<relmux::LoopThread> signaling_thread;

	std::shared_ptr<relmux::RelmuxPullAudioDeviceModule> audio_device;
	std::unique_ptr<relmux::HybridH264DecoderFactory> decoder_factory;
	bool factory_ready = false; // stands for the peer-connection factory: peers need it
	// Taken by the first peer; released with the runtime, after every peer is gone.
	relmux::SctpStackHold sctp_stack;
	std::thread warm_up_thread; // runs WarmUp once; joined before anything is released

	void Log(relmux::LogLevel level, const char *message) const { relmux::Log(log_fn, user_data, level, message); }
};

namespace relmux {

int32_t CreateRuntime(relmux_log_fn log_fn, void *user_data, relmux_runtime_t **out);
void DestroyRuntime(relmux_runtime_t *runtime);

} // namespace relmux
