/*
 * Wraps an FFmpeg H.264 decoder bound to a VA-API device behind the hardware decoder layer
 * interface. Start creates the device and codec context, and SetInputType opens it. Each access
 * unit is written into a padded buffer from PrepareInput and sent by ProcessInput. ProcessOutput
 * receives pictures that stay in VA surfaces and wraps each one in a VaapiSample. When a picture's
 * size differs from the selected output type, it is kept in held_ and kStreamChange is returned,
 * so the caller must query and set the output type again before the next ProcessOutput call hands
 * that picture out. VaapiStaging copies a sample's surface into one NV12 buffer in memory for
 * reading.
 */
#include "decode/hardware_decoder_layer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include <cerrno>
#include <cstring>
#include <vector>

namespace relmux {

namespace {

// The decoder's pictures stay in VA surfaces; only the staging copy brings them to memory.
AVPixelFormat PickVaapi(AVCodecContext *, const AVPixelFormat *formats)
{
	// Walks the offered formats up to their AV_PIX_FMT_NONE terminator and accepts only the VA-API
	// surface format.
	for (const AVPixelFormat *f = formats; *f != AV_PIX_FMT_NONE; ++f) {
		if (*f == AV_PIX_FMT_VAAPI)
			return *f;
	}
	// Returning NONE when VA-API is not offered lets no software format be chosen.
	return AV_PIX_FMT_NONE;
}

// Owns one decoded frame and acts as both the output sample and its own surface; the frame is
// freed with the sample.
class VaapiSample final : public HwOutputSample, public HwSurface {
public:
	explicit VaapiSample(AVFrame *frame) : frame_(frame) {}
	~VaapiSample() override { av_frame_free(&frame_); }

	bool GetSampleTime(int64_t *time) const override
	{
		// A picture without a timestamp reports none rather than passing AV_NOPTS_VALUE on.
		if (frame_->pts == AV_NOPTS_VALUE)
			return false;
		*time = frame_->pts;
		return true;
	}
	// The picture is a single hardware surface, so there is nothing to join.
	bool MakeContiguous() override { return true; }
	const HwSurface *Surface() const override { return this; }

	// Sizes come from the frames context of the surface, whose presence ProcessOutput checks
	// before any sample is made.
	uint32_t SurfaceWidth() const override { return static_cast<uint32_t>(Frames()->width); }
	uint32_t SurfaceHeight() const override { return static_cast<uint32_t>(Frames()->height); }

	const AVFrame *frame() const { return frame_; }

private:
	const AVHWFramesContext *Frames() const
	{
		return reinterpret_cast<const AVHWFramesContext *>(frame_->hw_frames_ctx->data);
	}
	AVFrame *frame_;
};

// One NV12 picture in memory laid out as the hybrid decoder reads it: chroma right after
// SurfaceHeight() luma rows, both at one pitch.
class VaapiStaging final : public HwStaging {
public:
	VaapiStaging(uint32_t width, uint32_t height) : width_(width), height_(height) {}
	~VaapiStaging() override { av_frame_free(&frame_); }

	bool Init()
	{
		// Rounds the pitch up to a multiple of 64; for example, width 1080 gives 1088.
		pitch_ = (static_cast<int>(width_) + 63) & ~63;
		// Holds the luma plane, the half-height chroma plane and one extra row; pitch 1088 and
		// height 720 give 1088*720*3/2 + 1088 = 1176128 bytes.
		const size_t bytes = static_cast<size_t>(pitch_) * height_ * 3 / 2 + pitch_;
		frame_ = av_frame_alloc();
		if (!frame_)
			return false;
		frame_->buf[0] = av_buffer_alloc(bytes);
		if (!frame_->buf[0])
			return false;
		frame_->format = AV_PIX_FMT_NV12;
		frame_->data[0] = frame_->buf[0]->data;
		// Chroma starts right after height_ luma rows at the same pitch, so CopyAndMap can return
		// one pointer and one pitch for both planes.
		frame_->data[1] = frame_->buf[0]->data + static_cast<size_t>(pitch_) * height_;
		frame_->linesize[0] = pitch_;
		frame_->linesize[1] = pitch_;
		return true;
	}

	bool CopyAndMap(const HwSurface &surface, const uint8_t **data, int32_t *row_pitch) override
	{
		// The static_cast relies on the surface having been handed out by a VaapiSample.
		const AVFrame *source = static_cast<const VaapiSample &>(surface).frame();
		frame_->width = source->width;
		frame_->height = source->height;
		// A source larger than the staging size is refused rather than copied.
		if (static_cast<uint32_t>(source->width) > width_ || static_cast<uint32_t>(source->height) > height_)
			return false;
		// Downloads the surface into the preallocated NV12 planes.
		if (av_hwframe_transfer_data(frame_, source, 0) < 0)
			return false;
		*data = frame_->data[0];
		*row_pitch = pitch_;
		return true;
	}
	// Nothing to release, because the memory stays mapped for the life of the staging object.
	void Unmap() override {}

private:
	uint32_t width_;
	uint32_t height_;
	int pitch_ = 0;
	AVFrame *frame_ = nullptr;
};

class VaapiDecoderLayer final : public HardwareDecoderLayer {
public:
	// The codec context holds its own reference to the device, so device_ is released last.
	~VaapiDecoderLayer() override
	{
		av_frame_free(&held_);
		av_packet_free(&packet_);
		avcodec_free_context(&context_);
		av_buffer_unref(&device_);
	}

	bool Start() override
	{
		// Opens the default VA-API device; with no device, Start fails and nothing else is set up.
		if (av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0)
			return false;
		const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
		if (!codec)
			return false;
		context_ = avcodec_alloc_context3(codec);
		packet_ = av_packet_alloc();
		if (!context_ || !packet_)
			return false;
		context_->hw_device_ctx = av_buffer_ref(device_);
		if (!context_->hw_device_ctx)
			return false;
		context_->get_format = PickVaapi;
		// The low-delay flag and a single thread keep the decoder from holding pictures back for
		// reordering or frame threading.
		context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
		context_->thread_count = 1;
		return true;
	}

	bool SetInputType(int32_t max_width, int32_t max_height) override
	{
		if (!context_)
			return false;
		// Sizes are only preset when both are positive; otherwise the stream's own sizes are used.
		if (max_width > 0 && max_height > 0) {
			context_->width = max_width;
			context_->height = max_height;
		}
		// The codec is opened here, so Start must have run first.
		return avcodec_open2(context_, context_->codec, nullptr) >= 0;
	}

	HwResult GetOutputAvailableType(uint32_t index, HwOutputType *type) override
	{
		if (!context_)
			return HwResult::kFailed;
		if (index > 0)
			return HwResult::kNoMoreTypes;
		type->nv12 = true;
		// While a picture waits behind a stream change, its size is the one offered, so the caller
		// selects the new size.
		type->width = held_ ? held_->width : context_->width;
		type->height = held_ ? held_->height : context_->height;
		return HwResult::kOk;
	}

	bool SetOutputType(const HwOutputType &type) override
	{
		if (!type.nv12)
			return false;
		width_ = type.width;
		height_ = type.height;
		return true;
	}

	bool GetOutputStreamInfo(HwOutputStreamInfo *info) override
	{
		// The layer makes its own samples, which is why CreateOutputSample returns none and no
		// buffer size is asked for.
		info->provides_samples = true;
		info->buffer_size = 0;
		return true;
	}

	void BeginStreaming() override {}

	void EndStreaming() override
	{
		if (!context_ || !avcodec_is_open(context_))
			return;
		// Sends end of stream, then flushes pending pictures, so the decoder is ready for fresh
		// input.
		avcodec_send_packet(context_, nullptr);
		avcodec_flush_buffers(context_);
	}

	uint8_t *PrepareInput(size_t size) override
	{
		if (!packet_)
			return nullptr;
		// FFmpeg needs zeroed padding after packet data; the vector keeps its capacity from call
		// to call.
		input_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
		memset(input_.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
		return input_.data();
	}

	HwResult ProcessInput(size_t size, int64_t sample_time) override
	{
		// The input must have been prepared by PrepareInput with at least this size.
		if (!packet_ || size + AV_INPUT_BUFFER_PADDING_SIZE > input_.size())
			return HwResult::kFailed;
		packet_->data = input_.data();
		packet_->size = static_cast<int>(size);
		packet_->pts = sample_time;
		const int result = avcodec_send_packet(context_, packet_);
		// The packet only borrows input_, so it is cleared after the send.
		packet_->data = nullptr;
		packet_->size = 0;
		// EAGAIN means the pending pictures must be drained through ProcessOutput first.
		if (result == AVERROR(EAGAIN))
			return HwResult::kNotAccepting;
		return result < 0 ? HwResult::kFailed : HwResult::kOk;
	}

	std::unique_ptr<HwOutputSample> CreateOutputSample(size_t) override { return nullptr; }

	HwResult ProcessOutput(std::unique_ptr<HwOutputSample> *sample) override
	{
		sample->reset();
		// A new picture is received only when none is waiting from an earlier stream change.
		if (!held_) {
			held_ = av_frame_alloc();
			if (!held_)
				return HwResult::kFailed;
			const int result = avcodec_receive_frame(context_, held_);
			if (result < 0) {
				av_frame_free(&held_);
				return result == AVERROR(EAGAIN) ? HwResult::kNeedMoreInput : HwResult::kFailed;
			}
			// Only VA-API surfaces with a frames context are accepted, because VaapiSample reads
			// its size from that context.
			if (held_->format != AV_PIX_FMT_VAAPI || !held_->hw_frames_ctx) {
				av_frame_free(&held_);
				return HwResult::kFailed;
			}
			// A new picture size is announced first; the picture follows once the caller
			// has selected the output type again.
			if (held_->width != width_ || held_->height != height_)
				return HwResult::kStreamChange;
		}
		*sample = std::make_unique<VaapiSample>(held_);
		// Ownership has moved to the sample.
		held_ = nullptr;
		return HwResult::kOk;
	}

	std::unique_ptr<HwStaging> CreateStaging(uint32_t width, uint32_t height) override
	{
		auto staging = std::make_unique<VaapiStaging>(width, height);
		if (!staging->Init())
			return nullptr;
		return staging;
	}

private:
	AVBufferRef *device_ = nullptr;
	AVCodecContext *context_ = nullptr;
	AVPacket *packet_ = nullptr;
	AVFrame *held_ = nullptr; // a received picture waiting behind a stream change
	std::vector<uint8_t> input_;
	// Both start at 0, so the first picture of any nonzero size reports kStreamChange.
	int32_t width_ = 0;
	int32_t height_ = 0;
};

} // namespace

std::unique_ptr<HardwareDecoderLayer> MakeVaapiDecoderLayer()
{
	return std::make_unique<VaapiDecoderLayer>();
}

} // namespace relmux
