#pragma once

#include <obs.h>

#include <cstddef>
#include <cstdint>

#include "norvane_cam_webrtc.h"

namespace relmux {

// The OBS frame that carries a decoded frame record: the record's planes, no copy. The caller
// sets the time stamp. False for a pixel format other than NV12 (1) or I420 (2): OBS would read
// planes the record does not have.
bool MapVideoFrame(const relmux_video_frame_t &frame, obs_source_frame2 *out);

// The OBS audio packet over the runtime's planar float planes (a third or later plane is left
// out). The caller sets the time stamp.
void MapAudio(const float *const *planes, size_t channels, size_t frames, int32_t sample_rate,
	      obs_source_audio *out);

} // namespace relmux
