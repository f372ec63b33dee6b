#pragma once

#include "norvane_cam_webrtc.h"

#include "peer/media_seams.hpp"
#include "delivery/video_frame.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace relmux {

// Hands a peer's decoded frames and audio blocks to the caller's callbacks: frames turned by
// their own rotation plus the manual rotation (NV12 or I420 passed through when unturned, a
// rotated I420 copy otherwise), audio as planar float. OnFrame runs on the decoding thread and
// OnData on the audio pull thread; each owns its scratch buffers, so neither takes a lock.
class MediaDelivery final : public VideoFrameSink, public AudioDataSink {
public:
	struct Callbacks {
		relmux_video_frame_fn on_video_frame = nullptr;
		relmux_audio_fn on_audio = nullptr;
		void *user_data = nullptr;
		// Told the delivered frame size after each frame (telemetry).
		std::function<void(int32_t width, int32_t height)> set_video_size;
	};

	explicit MediaDelivery(Callbacks callbacks);

	// Degrees clockwise, already a multiple of 90 in [0, 360).
	void SetManualRotation(int32_t degrees) { manual_rotation_.store(degrees, std::memory_order_relaxed); }
	// After this no callback starts; one already running finishes.
	void MarkDestroyed() { destroyed_.store(true, std::memory_order_release); }

	void OnFrame(const VideoFrame &frame) override;
	void OnData(const int16_t *interleaved, int sample_rate, size_t channels, size_t frames) override;
	void OnData(const void *data, int bits_per_sample, int sample_rate, size_t channels, size_t frames);

private:
	Callbacks callbacks_;
	std::atomic<int32_t> manual_rotation_{0};
	std::atomic<bool> destroyed_{false};

	// Decoding thread only.
	std::vector<uint8_t> rotate_y_;
	std::vector<uint8_t> rotate_u_;
	std::vector<uint8_t> rotate_v_;
	// Audio pull thread only.
	std::vector<float> audio_left_;
	std::vector<float> audio_right_;
};

// The nearest multiple of 90 in [0, 360); exact halves round up.
int32_t NormalizeQuarterTurns(int32_t degrees);

} // namespace relmux
