/*
 * Decodes H.264 in software with libavcodec and passes each picture to the registered callback
 * without copying its pixels. Configure opens a single-threaded, low-delay context. Decode copies
 * each access unit into a padded buffer, sends it, and then receives every picture that is ready.
 * Each picture goes into an AVFrame taken from a shared pool and is wrapped as an I420 buffer.
 * When the last reference to a wrapper goes, the picture is unreferenced and the wrapper returns
 * to the pool. The decoder and every wrapper in flight each hold the pool by shared_ptr, so
 * wrappers that outlive the decoder still have a pool to return to.
 */
#include "decode/ffmpeg_h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>
#include <mutex>
#include <new>

namespace relmux {

namespace {

class AvFrameBuffer;

} // namespace

// Decoded pictures go straight into pooled AVFrames, which the buffers then wrap; a buffer's
// last release unreferences the picture and hands the AVFrame back.
struct FfmpegH264Decoder::FramePool {
	std::mutex mutex;
	std::vector<AvFrameBuffer *> free; // guarded by mutex
	// Deletes only the wrappers on the free list. A wrapper still referenced holds the pool
	// through its owner, so the pool cannot be destroyed under it.
	~FramePool();
	AvFrameBuffer *Get();
};

namespace {

class AvFrameBuffer final : public VideoFrameBuffer {
public:
	// av_frame_alloc can return null and leave frame empty; FramePool::Get checks for that and
	// discards such a wrapper.
	AvFrameBuffer() : VideoFrameBuffer(Type::kI420), frame(av_frame_alloc()) {}
	~AvFrameBuffer() override { av_frame_free(&frame); }

	// Points the I420 layout at the AVFrame's own planes and strides. It must run after
	// avcodec_receive_frame has filled the frame.
	void Wrap()
	{
		SetLayout(frame->width, frame->height, frame->data[0], frame->linesize[0], frame->data[1],
			  frame->linesize[1], frame->data[2], frame->linesize[2]);
	}

	AVFrame *frame;
	std::shared_ptr<FfmpegH264Decoder::FramePool> owner;

protected:
	// owner is moved into a local, so this call may hold the last reference to the pool. The lock
	// is declared after pool and so is released first. If the pool is then destroyed, its
	// destructor deletes this wrapper from the free list.
	void OnLastRelease() const override
	{
		auto *self = const_cast<AvFrameBuffer *>(this);
		av_frame_unref(self->frame);
		std::shared_ptr<FfmpegH264Decoder::FramePool> pool = std::move(self->owner);
		std::lock_guard<std::mutex> lock(pool->mutex);
		pool->free.push_back(self);
	}
};

// The cast keeps the numeric value, so each listed AVColorSpace code must equal the MatrixID of
// the same name. Any other code yields nullopt, and the caller treats that as unspecified.
std::optional<ColorSpace::MatrixID> MatrixFromAv(AVColorSpace space)
{
	switch (space) {
	case AVCOL_SPC_RGB:
	case AVCOL_SPC_BT709:
	case AVCOL_SPC_UNSPECIFIED:
	case AVCOL_SPC_FCC:
	case AVCOL_SPC_BT470BG:
	case AVCOL_SPC_SMPTE170M:
	case AVCOL_SPC_SMPTE240M:
	case AVCOL_SPC_YCGCO:
	case AVCOL_SPC_BT2020_NCL:
	case AVCOL_SPC_BT2020_CL:
	case AVCOL_SPC_SMPTE2085:
	case AVCOL_SPC_CHROMA_DERIVED_NCL:
	case AVCOL_SPC_CHROMA_DERIVED_CL:
	case AVCOL_SPC_ICTCP:
		return static_cast<ColorSpace::MatrixID>(space);
	default:
		return std::nullopt;
	}
}

// The colour description the bitstream's VUI gave the decoder.
ColorSpace ColorSpaceFromFrame(const AVFrame *frame)
{
	ColorSpace cs;
	cs.matrix = MatrixFromAv(frame->colorspace).value_or(ColorSpace::MatrixID::kUnspecified);
	// Any range other than JPEG or MPEG leaves cs.range at its default.
	if (frame->color_range == AVCOL_RANGE_JPEG)
		cs.range = ColorSpace::RangeID::kFull;
	else if (frame->color_range == AVCOL_RANGE_MPEG)
		cs.range = ColorSpace::RangeID::kLimited;
	return cs;
}

} // namespace

FfmpegH264Decoder::FramePool::~FramePool()
{
	for (auto *buffer : free)
		delete buffer;
}

// Reuses a free wrapper under the lock. A new wrapper is allocated outside the lock, and null is
// returned when either the object or its AVFrame cannot be allocated.
AvFrameBuffer *FfmpegH264Decoder::FramePool::Get()
{
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (!free.empty()) {
			AvFrameBuffer *buffer = free.back();
			free.pop_back();
			return buffer;
		}
	}
	auto *buffer = new (std::nothrow) AvFrameBuffer();
	if (buffer && !buffer->frame) {
		delete buffer;
		buffer = nullptr;
	}
	return buffer;
}

FfmpegH264Decoder::FfmpegH264Decoder() : frames_(std::make_shared<FramePool>()) {}

FfmpegH264Decoder::~FfmpegH264Decoder()
{
	Release();
}

bool FfmpegH264Decoder::Configure(const Settings &settings)
{
	// Releasing first lets Configure be called again without leaking the earlier context. Release
	// tolerates null pointers, because both libavcodec free calls accept them.
	Release();
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
	if (!codec)
		return false;
	context_ = avcodec_alloc_context3(codec);
	packet_ = av_packet_alloc();
	if (!context_ || !packet_) {
		Release();
		return false;
	}
	// Frame threading would hold back one picture per thread; a single thread with slice
	// threading off decodes each access unit as it comes.
	context_->thread_count = 1;
	context_->thread_type = FF_THREAD_SLICE;
	context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
	// A picture with concealed blocks or missing references is never handed on.
	context_->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
	// The coded size is only a hint and is set only when both maximums are positive.
	if (settings.max_render_width > 0 && settings.max_render_height > 0) {
		context_->coded_width = settings.max_render_width;
		context_->coded_height = settings.max_render_height;
	}
	if (avcodec_open2(context_, codec, nullptr) < 0) {
		Release();
		return false;
	}
	return true;
}

int32_t FfmpegH264Decoder::Decode(const EncodedImage &input, int64_t render_time_ms)
{
	(void)render_time_ms;
	if (!context_ || !callback_)
		return kVideoCodecUninitialized;
	if (!input.data || input.size == 0)
		return kVideoCodecErrParameter;

	// Example: a 1000-byte unit needs 1000 + AV_INPUT_BUFFER_PADDING_SIZE bytes. input_ grows to
	// fit and never shrinks, and the padding is zeroed on every call.
	const size_t padded = input.size + AV_INPUT_BUFFER_PADDING_SIZE;
	if (input_.size() < padded)
		input_.resize(padded);
	memcpy(input_.data(), input.data, input.size);
	memset(input_.data() + input.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
	packet_->data = input_.data();
	packet_->size = static_cast<int>(input.size);
	int result = avcodec_send_packet(context_, packet_);
	// Detaches input_ from the packet so the packet never keeps a pointer into the reused buffer.
	packet_->data = nullptr;
	packet_->size = 0;
	if (result < 0)
		return kVideoCodecError;

	// Receives pictures until libavcodec reports EAGAIN, which is the normal exit. One access unit
	// can yield zero or several pictures.
	for (;;) {
		AvFrameBuffer *buffer = frames_->Get();
		if (!buffer)
			return kVideoCodecError;
		// owner is set before ref takes the wrapper, because OnLastRelease needs it on every path,
		// including the early returns.
		buffer->owner = frames_;
		BufferRef ref(buffer); // returns the AVFrame to the pool on every path
		result = avcodec_receive_frame(context_, buffer->frame);
		if (result == AVERROR(EAGAIN))
			return kVideoCodecOk;
		if (result < 0)
			return kVideoCodecError;
		const AVFrame *picture = buffer->frame;
		// The wrapper is typed I420, so any other pixel format is refused rather than mislabeled.
		if (picture->format != AV_PIX_FMT_YUV420P && picture->format != AV_PIX_FMT_YUVJ420P)
			return kVideoCodecError;
		if (picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT))
			return kVideoCodecError;
		buffer->Wrap();

		VideoFrame frame;
		frame.buffer = std::move(ref);
		frame.rtp_timestamp = input.rtp_timestamp;
		frame.rotation = input.rotation;
		// A colour space carried with the input takes precedence over the bitstream's own
		// description.
		frame.color_space = input.color_space ? input.color_space : ColorSpaceFromFrame(picture);
		callback_->Decoded(frame);
	}
}

int32_t FfmpegH264Decoder::RegisterDecodeCompleteCallback(DecodedImageCallback *callback)
{
	// The callback is not owned. Decode returns kVideoCodecUninitialized until one is registered.
	callback_ = callback;
	return kVideoCodecOk;
}

int32_t FfmpegH264Decoder::Release()
{
	avcodec_free_context(&context_);
	av_packet_free(&packet_);
	return kVideoCodecOk;
}

VideoDecoder::DecoderInfo FfmpegH264Decoder::GetDecoderInfo() const
{
	return DecoderInfo{"FFmpeg", false};
}

} // namespace relmux
