// The runtime's media and state callbacks: frames and audio go to OBS as they come, without a
// copy of our own (OBS copies the planes inside the output call).

#include "relmux_source.hpp"

#include <media-io/video-io.h>
#include <util/platform.h>

namespace relmux {

void RelmuxSource::OnVideoFrame(void *user_data, const relmux_video_frame_t *frame)
{
	auto *self = static_cast<RelmuxSource *>(user_data);
	if (!self || !frame || !self->source || frame->width <= 0 || frame->height <= 0)
		return;

	self->has_video.store(true);
	self->overlay_state.store(Live);
	self->output_width.store(frame->width);
	self->output_height.store(frame->height);

	obs_source_frame2 out{};
	out.width = static_cast<uint32_t>(frame->width);
	out.height = static_cast<uint32_t>(frame->height);
	out.timestamp = os_gettime_ns();
	out.format = frame->pixel_format == 1 ? VIDEO_FORMAT_NV12 : VIDEO_FORMAT_I420;
	out.range = frame->color_range == 2 ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
	const video_colorspace space = frame->color_matrix == 2 ? VIDEO_CS_601 : VIDEO_CS_709;
	video_format_get_parameters_for_format(space, out.range, out.format, out.color_matrix, out.color_range_min,
					       out.color_range_max);
	out.data[0] = const_cast<uint8_t *>(frame->planes[0]);
	out.linesize[0] = static_cast<uint32_t>(frame->strides[0]);
	out.data[1] = const_cast<uint8_t *>(frame->planes[1]);
	out.linesize[1] = static_cast<uint32_t>(frame->strides[1]);
	if (frame->pixel_format == 2) {
		out.data[2] = const_cast<uint8_t *>(frame->planes[2]);
		out.linesize[2] = static_cast<uint32_t>(frame->strides[2]);
	}
	obs_source_output_video2(self->source, &out);
}

void RelmuxSource::OnAudio(void *user_data, const float *const *planes, size_t channels, size_t frames,
			   int32_t sample_rate)
{
	auto *self = static_cast<RelmuxSource *>(user_data);
	if (!self || !planes || !self->source || channels == 0 || frames == 0)
		return;

	obs_source_audio audio{};
	audio.data[0] = reinterpret_cast<const uint8_t *>(planes[0]);
	if (channels > 1 && planes[1])
		audio.data[1] = reinterpret_cast<const uint8_t *>(planes[1]);
	audio.frames = static_cast<uint32_t>(frames);
	audio.speakers = channels < 2 ? SPEAKERS_MONO : SPEAKERS_STEREO;
	audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
	audio.samples_per_sec = static_cast<uint32_t>(sample_rate);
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
