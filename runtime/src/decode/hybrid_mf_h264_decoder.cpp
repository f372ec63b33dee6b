/*
 * Decodes H.264 with a hardware layer first and a software decoder behind it. Configure prepares
 * both. Each Decode tries the hardware path while it is still enabled; on its first failure the
 * pipeline is shut down and that input is decoded in software, which stays in use until the next
 * Configure. On the hardware path the input is copied into the layer and its metadata is queued
 * under a sample time. The output is then drained, and each NV12 picture is copied into a pooled
 * buffer and matched back to its metadata by the nearest sample time. A backlog of unmatched
 * metadata lasting several calls also counts as a failure.
 */
#include "decode/hybrid_mf_h264_decoder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace relmux {

namespace {

// At most eight output requests per drain, so one call delivers at most eight pictures.
constexpr int kMaxDrainPasses = 8;
// Hardware counts as failed when more than six metadata entries stay pending for three calls in a
// row.
constexpr size_t kBacklogLimit = 6;
constexpr int32_t kBacklogStreakLimit = 3;

// Copies width bytes from each row, so the source and destination strides may differ.
void CopyRows(uint8_t *dst, int dst_stride, const uint8_t *src, size_t src_stride, int width, int rows)
{
	for (int r = 0; r < rows; ++r)
		memcpy(dst + static_cast<size_t>(r) * dst_stride, src + static_cast<size_t>(r) * src_stride, width);
}

// Computes the difference in unsigned arithmetic, so timestamps far apart cannot overflow a signed
// subtraction.
uint64_t Distance(int64_t a, int64_t b)
{
	return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
		     : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

} // namespace

HybridMfH264Decoder::HybridMfH264Decoder(std::unique_ptr<VideoDecoder> software_decoder, LayerFactory layer_factory)
    : software_decoder_(std::move(software_decoder)), layer_factory_(std::move(layer_factory))
{
}

HybridMfH264Decoder::~HybridMfH264Decoder()
{
	ShutdownMediaFoundation();
	if (software_decoder_)
		software_decoder_->Release();
}

// Converts 90 kHz RTP ticks to the layer's sample time: 90000 ticks give 90000 * 1000 / 9 =
// 10,000,000. The int64_t product cannot overflow for any uint32_t timestamp.
int64_t HybridMfH264Decoder::SampleTimeFor(uint32_t rtp_timestamp)
{
	return static_cast<int64_t>(rtp_timestamp) * 1000 / 9;
}

bool HybridMfH264Decoder::Configure(const Settings &settings)
{
	settings_ = settings;
	// Both paths are always set up; Configure fails only when neither is ready.
	const bool software_ready = software_decoder_ && software_decoder_->Configure(settings);
	const bool hardware_ready = InitMediaFoundation();
	software_only_ = !hardware_ready;
	return software_ready || hardware_ready;
}

int32_t HybridMfH264Decoder::Decode(const EncodedImage &input, int64_t render_time_ms)
{
	return DecodeWith(input, true, false, false, render_time_ms);
}

int32_t HybridMfH264Decoder::Decode(const EncodedImage &input, bool missing_frames, int64_t render_time_ms)
{
	// After a gap the hardware decoder would show corrupt pictures; software conceals it,
	// and the hardware path stays for the next complete input.
	return DecodeWith(input, !missing_frames, true, missing_frames, render_time_ms);
}

int32_t HybridMfH264Decoder::DecodeWith(const EncodedImage &input, bool try_hardware, bool pass_missing,
					bool missing_frames, int64_t render_time_ms)
{
	if (try_hardware && !software_only_ && transform_) {
		if (DecodeWithMf(input) == 0) {
			last_decode_hardware_ = true;
			return kVideoCodecOk;
		}
		// Stays set until the next Configure, so later inputs go straight to software.
		software_only_ = true;
		ShutdownMediaFoundation();
	}
	if (!software_decoder_)
		return kVideoCodecError;
	last_decode_hardware_ = false;
	return pass_missing ? software_decoder_->Decode(input, missing_frames, render_time_ms)
			    : software_decoder_->Decode(input, render_time_ms);
}

int32_t HybridMfH264Decoder::RegisterDecodeCompleteCallback(DecodedImageCallback *callback)
{
	decode_complete_callback_ = callback;
	if (software_decoder_)
		software_decoder_->RegisterDecodeCompleteCallback(callback);
	return kVideoCodecOk;
}

int32_t HybridMfH264Decoder::Release()
{
	ShutdownMediaFoundation();
	if (software_decoder_)
		software_decoder_->Release();
	return kVideoCodecOk;
}

VideoDecoder::DecoderInfo HybridMfH264Decoder::GetDecoderInfo() const
{
	// Reports hardware only when the last input was decoded there and the pipeline still exists.
	if (last_decode_hardware_ && !software_only_ && transform_)
		return DecoderInfo{kHardwareName, true};
	if (!software_decoder_)
		return DecoderInfo{kSoftwareName, false};
	DecoderInfo info = software_decoder_->GetDecoderInfo();
	if (info.implementation_name.empty())
		info.implementation_name = kSoftwareName;
	return info;
}

bool HybridMfH264Decoder::InitMediaFoundation()
{
	ShutdownMediaFoundation();
	if (!layer_factory_)
		return false;
	transform_ = layer_factory_();
	if (!transform_)
		return false;
	const bool sized = settings_.max_render_width > 0 && settings_.max_render_height > 0;
	if (!transform_->Start() ||
	    !transform_->SetInputType(sized ? settings_.max_render_width : 0,
				      sized ? settings_.max_render_height : 0) ||
	    !SelectNv12OutputType()) {
		// A half-built pipeline is not kept: without it no Decode tries the hardware.
		ShutdownMediaFoundation();
		return false;
	}
	transform_->BeginStreaming();
	return true;
}

bool HybridMfH264Decoder::SelectNv12OutputType()
{
	if (!transform_)
		return false;
	// Ends on the first result other than kOk, including kNoMoreTypes, or at the first NV12 type
	// the layer accepts.
	for (uint32_t index = 0;; ++index) {
		HwOutputType type;
		if (transform_->GetOutputAvailableType(index, &type) != HwResult::kOk)
			return false;
		if (!type.nv12 || !transform_->SetOutputType(type))
			continue;
		// A type that gives no size keeps the previous frame size.
		if (type.width > 0 && type.height > 0) {
			frame_width_ = type.width;
			frame_height_ = type.height;
		}
		HwOutputStreamInfo info;
		// If the stream info cannot be read, the earlier sample mode and buffer size stay in
		// effect.
		if (transform_->GetOutputStreamInfo(&info)) {
			mft_provides_samples_ = info.provides_samples;
			output_buffer_size_ = info.buffer_size;
		}
		return true;
	}
}

int32_t HybridMfH264Decoder::DecodeWithMf(const EncodedImage &input)
{
	if (!transform_ || !decode_complete_callback_ || !input.data || input.size == 0)
		return -1;
	uint8_t *buffer = transform_->PrepareInput(input.size);
	if (!buffer)
		return -1;
	memcpy(buffer, input.data, input.size);
	const int64_t sample_time = SampleTimeFor(input.rtp_timestamp);

	// Queued before ProcessInput, so a picture drained during the kNotAccepting retry can still
	// find its entry. Past kMaxPendingMetadata the oldest entry is dropped.
	pending_metadata_.push_back({sample_time, input.rtp_timestamp, input.rotation, input.color_space});
	if (pending_metadata_.size() > kMaxPendingMetadata)
		pending_metadata_.pop_front();

	HwResult result = transform_->ProcessInput(input.size, sample_time);
	if (result == HwResult::kNotAccepting) {
		// The drain result is ignored here; the second ProcessInput decides whether this input
		// failed.
		DrainMfOutput(input);
		result = transform_->ProcessInput(input.size, sample_time);
	}
	if (result != HwResult::kOk) {
		// The drain may have delivered this input's own picture and taken its entry (with every
		// older one) already; what is left at the back is still ours.
		if (!pending_metadata_.empty())
			pending_metadata_.pop_back();
		return -1;
	}
	if (DrainMfOutput(input) != 0)
		return -1;

	// One call over the limit returns success; only the third call in a row fails. Any call at or
	// under the limit resets the streak.
	if (pending_metadata_.size() > kBacklogLimit) {
		++backlog_streak_;
		return backlog_streak_ >= kBacklogStreakLimit ? -1 : 0;
	}
	backlog_streak_ = 0;
	return 0;
}

int32_t HybridMfH264Decoder::DrainMfOutput(const EncodedImage &input)
{
	for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
		std::unique_ptr<HwOutputSample> sample;
		if (!mft_provides_samples_) {
			// Example: with no size from the layer and a 1280x720 frame, max(1280, 1920) *
			// max(720, 1080) * 3 / 2 = 3,110,400 bytes.
			const size_t bytes = output_buffer_size_ != 0
						 ? output_buffer_size_
						 : static_cast<size_t>(std::max(frame_width_, 1920)) *
						       std::max(frame_height_, 1080) * 3 / 2;
			sample = transform_->CreateOutputSample(bytes);
			if (!sample)
				return -1;
		}
		const HwResult result = transform_->ProcessOutput(&sample);
		if (result == HwResult::kNeedMoreInput)
			return 0;
		// The discarded sample is not reused. Reselecting the output type may change the frame
		// size, and the stream change still uses up a pass.
		if (result == HwResult::kStreamChange) {
			sample.reset();
			if (!SelectNv12OutputType())
				return -1;
			continue;
		}
		if (result != HwResult::kOk || !sample)
			return -1;
		DeliverMfSample(sample.get(), input);
	}
	return 0;
}

void HybridMfH264Decoder::DeliverMfSample(HwOutputSample *sample, const EncodedImage &input)
{
	// With no known frame size the picture is dropped, and its metadata stays queued.
	if (!sample || !decode_complete_callback_ || frame_width_ <= 0 || frame_height_ <= 0)
		return;
	if (!sample->MakeContiguous())
		return;
	BufferRef buffer = nv12_pool_.Get(frame_width_, frame_height_);
	if (!buffer)
		return;
	uint8_t *dst_y = MutablePlane(buffer, 0);
	uint8_t *dst_uv = MutablePlane(buffer, 1);
	const int dst_stride_y = buffer->stride(0);
	const int dst_stride_uv = buffer->stride(1);
	const int width = frame_width_;
	const int height = frame_height_;

	bool copied = false;
	const HwSurface *surface = sample->Surface();
	if (surface && transform_) {
		const uint32_t surface_w = surface->SurfaceWidth();
		const uint32_t surface_h = surface->SurfaceHeight();
		// The staging copy is rebuilt only when the surface size changes.
		if (staging_texture_ && (staging_width_ != surface_w || staging_height_ != surface_h))
			staging_texture_.reset();
		if (!staging_texture_) {
			staging_texture_ = transform_->CreateStaging(surface_w, surface_h);
			staging_width_ = surface_w;
			staging_height_ = surface_h;
		}
		const uint8_t *data = nullptr;
		int32_t pitch = 0;
		// A surface smaller than the selected picture size would be read past its end.
		const bool fits =
		    surface_w >= static_cast<uint32_t>(width) && surface_h >= static_cast<uint32_t>(height);
		if (staging_texture_ && fits && staging_texture_->CopyAndMap(*surface, &data, &pitch)) {
			if (data && pitch >= width) {
				CopyRows(dst_y, dst_stride_y, data, pitch, width, height);
				// Interleaved chroma starts after the surface's rows, not the picture's. A
				// 1080-row picture on a 1088-row surface reads chroma from pitch * 1088.
				CopyRows(dst_uv, dst_stride_uv, data + static_cast<size_t>(pitch) * surface_h, pitch,
					 width, height / 2);
				copied = true;
			}
			staging_texture_->Unmap();
		}
	}
	if (!copied) {
		const uint8_t *scan0 = nullptr;
		int32_t pitch = 0;
		if (sample->Lock2D(&scan0, &pitch)) {
			const size_t abs_pitch = static_cast<size_t>(std::abs(pitch));
			if (scan0 && abs_pitch >= static_cast<size_t>(width)) {
				CopyRows(dst_y, dst_stride_y, scan0, abs_pitch, width, height);
				// In the 2-D buffer, chroma starts after the picture's own height in rows.
				CopyRows(dst_uv, dst_stride_uv, scan0 + static_cast<size_t>(height) * abs_pitch,
					 abs_pitch, width, height / 2);
				copied = true;
			}
			sample->Unlock2D();
		}
	}
	if (!copied) {
		const uint8_t *data = nullptr;
		size_t length = 0;
		if (sample->Lock(&data, &length)) {
			// The plain buffer is read as tightly packed NV12 with a stride equal to width, so it
			// needs at least 1.5 * width * height bytes.
			const size_t luma = static_cast<size_t>(width) * height;
			if (data && length >= luma * 3 / 2) {
				CopyRows(dst_y, dst_stride_y, data, width, width, height);
				CopyRows(dst_uv, dst_stride_uv, data + luma, width, width, height / 2);
				copied = true;
			}
			sample->Unlock();
		}
	}
	if (!copied)
		return;

	VideoFrame frame;
	frame.buffer = std::move(buffer);
	frame.rtp_timestamp = input.rtp_timestamp;
	frame.rotation = input.rotation;
	frame.color_space = input.color_space;
	// Without a sample time, the oldest entry is used. Otherwise the nearest entry wins, and ties
	// keep the older one. Example: entries at 0, 1111 and 2222 with a time of 1200 choose 1111,
	// and the entries at 0 and 1111 are erased.
	if (!pending_metadata_.empty()) {
		int64_t time = 0;
		size_t chosen = 0;
		if (sample->GetSampleTime(&time)) {
			for (size_t i = 1; i < pending_metadata_.size(); ++i) {
				if (Distance(pending_metadata_[i].sample_time, time) <
				    Distance(pending_metadata_[chosen].sample_time, time))
					chosen = i;
			}
		}
		const PendingFrameMetadata &entry = pending_metadata_[chosen];
		frame.rtp_timestamp = entry.rtp_timestamp;
		frame.rotation = entry.rotation;
		frame.color_space = entry.color_space;
		// Older entries are erased with the chosen one, because their pictures are not expected
		// any more.
		pending_metadata_.erase(pending_metadata_.begin(), pending_metadata_.begin() + chosen + 1);
	}
	decode_complete_callback_->Decoded(frame);
}

void HybridMfH264Decoder::ShutdownMediaFoundation()
{
	// The queued metadata and the backlog streak belong to this pipeline, so they are reset with
	// it.
	pending_metadata_.clear();
	backlog_streak_ = 0;
	staging_texture_.reset();
	if (transform_) {
		transform_->EndStreaming();
		transform_.reset();
	}
}

} // namespace relmux
