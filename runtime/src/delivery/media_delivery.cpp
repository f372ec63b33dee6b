/*
 * Turns a peer's decoded frames and audio blocks into the caller's C records. OnFrame adds the
 * manual rotation to the frame's own and snaps the sum to a quarter turn. An unturned frame's
 * planes are passed straight from its buffer as NV12 or I420. A turned frame is converted by
 * libyuv into I420 scratch vectors that are reused from frame to frame. OnData converts
 * interleaved 16-bit audio into at most two float planes.
 */
#include "delivery/media_delivery.hpp"

#include <libyuv/convert.h>
#include <libyuv/rotate.h>

namespace relmux {

namespace {

libyuv::RotationMode ToLibyuv(int32_t degrees)
{
	switch (degrees) {
	case 90:
		return libyuv::kRotate90;
	case 180:
		return libyuv::kRotate180;
	case 270:
		return libyuv::kRotate270;
	default:
		// NormalizeQuarterTurns only yields 0, 90, 180 or 270, so this branch covers 0.
		return libyuv::kRotate0;
	}
}

// Codes of the frame record: matrix 1 BT.709, 2 BT.601; range 1 limited, 2 full.
void ColorCodes(const VideoFrame &frame, int32_t *matrix, int32_t *range)
{
	*matrix = 1;
	*range = 1;
	// A frame without a color space is reported as BT.709, limited range.
	if (!frame.color_space)
		return;
	const ColorSpace::MatrixID m = frame.color_space->matrix;
	// Both IDs are BT.601 matrices.
	if (m == ColorSpace::MatrixID::kBT470BG || m == ColorSpace::MatrixID::kSMPTE170M)
		*matrix = 2;
	if (frame.color_space->range == ColorSpace::RangeID::kFull)
		*range = 2;
}

template<typename T> void Fit(std::vector<T> &buffer, size_t size)
{
	// resize never gives capacity back, so a steady stream stops allocating after its first frame.
	buffer.resize(size);
}

} // namespace

int32_t NormalizeQuarterTurns(int32_t degrees)
{
	int32_t r = degrees % 360;
	// C++ % keeps the sign of the dividend, so -90 first gives -90; adding 360 turns it into 270.
	r = (r + 360) % 360;
	// Rounds to the nearest quarter turn: 44 gives 0, 45 gives 90, and 350 gives 360, which wraps
	// to 0.
	return ((r + 45) / 90 * 90) % 360;
}

MediaDelivery::MediaDelivery(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

void MediaDelivery::OnFrame(const VideoFrame &frame)
{
	if (destroyed_.load(std::memory_order_acquire) || !callbacks_.on_video_frame)
		return;
	const VideoFrameBuffer *buffer = frame.buffer.get();
	if (!buffer)
		return;
	// For example, frame rotation 270 plus manual rotation 180 is 450, which becomes 90.
	const int32_t rotation =
	    NormalizeQuarterTurns(frame.rotation + manual_rotation_.load(std::memory_order_relaxed));

	relmux_video_frame_t record = {};
	ColorCodes(frame, &record.color_matrix, &record.color_range);
	record.rotation = frame.rotation;
	// Negative timestamps are clamped to 0.
	record.timestamp_us = frame.timestamp_us < 0 ? 0 : frame.timestamp_us;
	const int src_w = buffer->width();
	const int src_h = buffer->height();
	const bool nv12 = buffer->type() == VideoFrameBuffer::Type::kNV12;

	if (rotation == 0) {
		// Code 1 marks NV12 and 2 marks I420, the same code the rotated branch uses.
		record.pixel_format = nv12 ? 1 : 2;
		record.planes[0] = buffer->data(0);
		record.planes[1] = buffer->data(1);
		record.planes[2] = nv12 ? nullptr : buffer->data(2);
		record.strides[0] = buffer->stride(0);
		record.strides[1] = buffer->stride(1);
		record.strides[2] = nv12 ? 0 : buffer->stride(2);
		record.width = src_w;
		record.height = src_h;
	} else {
		// A quarter turn swaps the sides: 1280x720 turned by 90 becomes 720x1280, with 360x640
		// chroma planes.
		const bool swap = rotation == 90 || rotation == 270;
		const int out_w = swap ? src_h : src_w;
		const int out_h = swap ? src_w : src_h;
		// Rounds up for odd sizes, so a side of 721 gives a 361-sample chroma side.
		const int half_w = (out_w + 1) / 2;
		const int half_h = (out_h + 1) / 2;
		Fit(rotate_y_, static_cast<size_t>(out_w) * out_h);
		Fit(rotate_u_, static_cast<size_t>(half_w) * half_h);
		Fit(rotate_v_, static_cast<size_t>(half_w) * half_h);
		int result;
		if (nv12) {
			result = libyuv::NV12ToI420Rotate(buffer->data(0), buffer->stride(0), buffer->data(1),
							  buffer->stride(1), rotate_y_.data(), out_w, rotate_u_.data(),
							  half_w, rotate_v_.data(), half_w, src_w, src_h,
							  ToLibyuv(rotation));
		} else {
			result = libyuv::I420Rotate(buffer->data(0), buffer->stride(0), buffer->data(1),
						    buffer->stride(1), buffer->data(2), buffer->stride(2),
						    rotate_y_.data(), out_w, rotate_u_.data(), half_w, rotate_v_.data(),
						    half_w, src_w, src_h, ToLibyuv(rotation));
		}
		// If libyuv fails, the frame is not delivered at all.
		if (result != 0)
			return;
		record.pixel_format = 2;
		record.planes[0] = rotate_y_.data();
		record.planes[1] = rotate_u_.data();
		record.planes[2] = rotate_v_.data();
		record.strides[0] = out_w;
		record.strides[1] = half_w;
		record.strides[2] = half_w;
		record.width = out_w;
		record.height = out_h;
	}
	// The scratch planes are rewritten by the next turned frame, so the callback must copy
	// anything it keeps.
	callbacks_.on_video_frame(callbacks_.user_data, &record);
	if (callbacks_.set_video_size)
		callbacks_.set_video_size(record.width, record.height);
}

void MediaDelivery::OnData(const int16_t *interleaved, int sample_rate, size_t channels, size_t frames)
{
	// Forwards the block tagged as 16-bit, the only sample size the other overload accepts.
	OnData(interleaved, 16, sample_rate, channels, frames);
}

void MediaDelivery::OnData(const void *data, int bits_per_sample, int sample_rate, size_t channels, size_t frames)
{
	if (destroyed_.load(std::memory_order_acquire) || !callbacks_.on_audio || !data || bits_per_sample != 16 ||
	    channels == 0 || frames == 0)
		return;
	// Channels past the second are dropped, and mono stays a single plane.
	const size_t out_channels = channels < 2 ? channels : 2;
	const auto *samples = static_cast<const int16_t *>(data);
	Fit(audio_left_, frames);
	if (out_channels == 2)
		Fit(audio_right_, frames);
	for (size_t i = 0; i < frames; ++i) {
		// Scales to [-1, 1): -32768 gives -1.0, and 32767 gives just under 1.0.
		audio_left_[i] = samples[i * channels] / 32768.0f;
		if (out_channels == 2)
			audio_right_[i] = samples[i * channels + 1] / 32768.0f;
	}
	// The second plane is null for mono.
	const float *planes[2] = {audio_left_.data(), out_channels == 2 ? audio_right_.data() : nullptr};
	callbacks_.on_audio(callbacks_.user_data, planes, out_channels, frames, sample_rate);
}

} // namespace relmux
