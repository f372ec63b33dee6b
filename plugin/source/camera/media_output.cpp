// The runtime's media and state callbacks: frames and audio go to OBS as they come, without a
// copy of our own (OBS copies the planes inside the output call).

#include "relmux_source.hpp"

#include "obs_frame_mapping.hpp"

#include <util/platform.h>

namespace relmux {

void RelmuxSource::OnVideoFrame(void *user_data, const relmux_video_frame_t *frame)
{
	auto *self = static_cast<RelmuxSource *>(user_data);
	if (!self || !frame || frame->width <= 0 || frame->height <= 0)
		return;

	obs_source_frame2 out;
	if (!MapVideoFrame(*frame, &out))
		return;
	self->has_video.store(true);
	self->overlay_state.store(Live);
	self->output_width.store(frame->width);
	self->output_height.store(frame->height);
	// A source without an OBS object (the tests' own) keeps its state all the same.
	if (!self->source)
		return;
	out.timestamp = os_gettime_ns();
	obs_source_output_video2(self->source, &out);
}

void RelmuxSource::OnAudio(void *user_data, const float *const *planes, size_t channels, size_t frames,
			   int32_t sample_rate)
{
	auto *self = static_cast<RelmuxSource *>(user_data);
	if (!self || !planes || !self->source || channels == 0 || frames == 0)
		return;

	obs_source_audio audio;
	MapAudio(planes, channels, frames, sample_rate, &audio);
	audio.timestamp = static_cast<uint64_t>(
	    self->audio_pacer.NextTimestamp(os_gettime_ns(), frames, static_cast<uint32_t>(sample_rate)));
	obs_source_output_audio(self->source, &audio);
}

void RelmuxSource::OnPeerState(void *user_data, int32_t ice_state, int32_t path)
{
	auto *self = static_cast<RelmuxSource *>(user_data);
	if (!self)
		return;
	self->peer_state.store(ice_state);
	self->path_type.store(path);
	if (ice_state == 4 || ice_state == 6) {
		if (self->has_video.load())
			self->overlay_state.store(Disconnected);
		self->RenderOverlay();
	}
}

} // namespace relmux
