/*
 * Fills OBS frame and audio records that point straight at the runtime's planes. Both start from a
 * zeroed record, so planes and fields that are not set stay null or zero.
 */
#include "obs_frame_mapping.hpp"

#include <media-io/video-io.h>

namespace relmux {

bool MapVideoFrame(const relmux_video_frame_t &frame, obs_source_frame2 *out)
{
	*out = {};
	// Any other format returns false with out still zeroed.
	if (frame.pixel_format != 1 && frame.pixel_format != 2)
		return false;
	out->width = static_cast<uint32_t>(frame.width);
	out->height = static_cast<uint32_t>(frame.height);
	out->format = frame.pixel_format == 1 ? VIDEO_FORMAT_NV12 : VIDEO_FORMAT_I420;
	// Colour range 2 means full, and matrix 2 means BT.601; any other value gives partial range
	// and BT.709.
	out->range = frame.color_range == 2 ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
	const video_colorspace space = frame.color_matrix == 2 ? VIDEO_CS_601 : VIDEO_CS_709;
	// A failure leaves the matrix and ranges zeroed; the frame goes out anyway.
	video_format_get_parameters_for_format(space, out->range, out->format, out->color_matrix,
					       out->color_range_min, out->color_range_max);
	// OBS's record takes non-const pointers; nothing here writes through them.
	out->data[0] = const_cast<uint8_t *>(frame.planes[0]);
	out->linesize[0] = static_cast<uint32_t>(frame.strides[0]);
	out->data[1] = const_cast<uint8_t *>(frame.planes[1]);
	out->linesize[1] = static_cast<uint32_t>(frame.strides[1]);
	// NV12 keeps its interleaved chroma in plane 1, so only I420 has a third plane.
	if (frame.pixel_format == 2) {
		out->data[2] = const_cast<uint8_t *>(frame.planes[2]);
		out->linesize[2] = static_cast<uint32_t>(frame.strides[2]);
	}
	return true;
}

void MapAudio(const float *const *planes, size_t channels, size_t frames, int32_t sample_rate, obs_source_audio *out)
{
	*out = {};
	out->data[0] = reinterpret_cast<const uint8_t *>(planes[0]);
	// A second plane is set only when there is one and it is non-null.
	if (channels > 1 && planes[1])
		out->data[1] = reinterpret_cast<const uint8_t *>(planes[1]);
	out->frames = static_cast<uint32_t>(frames);
	// Zero or one channel is mono; two or more are stereo.
	out->speakers = channels < 2 ? SPEAKERS_MONO : SPEAKERS_STEREO;
	out->format = AUDIO_FORMAT_FLOAT_PLANAR;
	out->samples_per_sec = static_cast<uint32_t>(sample_rate);
}

} // namespace relmux
