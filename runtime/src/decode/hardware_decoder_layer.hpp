#pragma once

// A hardware H.264 decoder seen as a transform: H.264 access units in, NV12 pictures out.
// The hybrid decoder drives it step by step and falls back to software on any failure.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace relmux {

enum class HwResult {
	kOk,
	kNotAccepting,  // ProcessInput: drain output first, then offer the input again
	kNeedMoreInput, // ProcessOutput: nothing is ready
	kStreamChange,  // ProcessOutput: the output format changed; select an output type again
	kNoMoreTypes,   // GetOutputAvailableType: the index is past the last type
	kFailed,
};

struct HwOutputType {
	bool nv12 = false;
	int32_t width = 0; // 0 when not known yet
	int32_t height = 0;
};

struct HwOutputStreamInfo {
	bool provides_samples = false; // the layer allocates its own output samples
	uint32_t buffer_size = 0;      // bytes an output sample needs; 0 = not given
};

// A decoded picture that still lives on the device.
class HwSurface {
public:
	virtual ~HwSurface() = default;
	// Size of the device surface, which may exceed the picture (1920 x 1088 for 1080p).
	virtual uint32_t SurfaceWidth() const = 0;
	virtual uint32_t SurfaceHeight() const = 0;
};

// A CPU-readable copy target of one surface size, reused from picture to picture.
class HwStaging {
public:
	virtual ~HwStaging() = default;
	// Copies the surface in and maps it: luma rows at data + r * row_pitch, interleaved chroma
	// from data + row_pitch * SurfaceHeight(). False when the copy or the mapping fails.
	virtual bool CopyAndMap(const HwSurface &surface, const uint8_t **data, int32_t *row_pitch) = 0;
	virtual void Unmap() = 0;
};

// One output picture. It offers up to three ways to reach its pixels, tried in this order:
// a device surface, a locked 2-D buffer, a locked plain buffer.
class HwOutputSample {
public:
	virtual ~HwOutputSample() = default;
	virtual bool GetSampleTime(int64_t *time) const = 0;
	// Merges the sample's buffers into one; false drops the picture.
	virtual bool MakeContiguous() = 0;
	virtual const HwSurface *Surface() const { return nullptr; }
	virtual bool Lock2D(const uint8_t **scan0, int32_t *pitch)
	{
		(void)scan0;
		(void)pitch;
		return false;
	}
	virtual void Unlock2D() {}
	virtual bool Lock(const uint8_t **data, size_t *length)
	{
		(void)data;
		(void)length;
		return false;
	}
	virtual void Unlock() {}
};

class HardwareDecoderLayer {
public:
	// Releases the decoder and the device.
	virtual ~HardwareDecoderLayer() = default;

	// Opens the device and creates the decoder in low-latency mode; false when there is none.
	virtual bool Start() = 0;
	// H.264 input; a maximum picture size when both are above 0.
	virtual bool SetInputType(int32_t max_width, int32_t max_height) = 0;
	virtual HwResult GetOutputAvailableType(uint32_t index, HwOutputType *type) = 0;
	virtual bool SetOutputType(const HwOutputType &type) = 0;
	virtual bool GetOutputStreamInfo(HwOutputStreamInfo *info) = 0;
	virtual void BeginStreaming() = 0;
	// Ends the stream and discards what the decoder still holds.
	virtual void EndStreaming() = 0;

	// An input buffer of `size` bytes to fill; null when none can be made. Valid until the
	// next PrepareInput.
	virtual uint8_t *PrepareInput(size_t size) = 0;
	// Offers the prepared input: kOk, kNotAccepting or kFailed.
	virtual HwResult ProcessInput(size_t size, int64_t sample_time) = 0;

	// An output sample of `bytes` bytes for a layer that does not provide its own; null on failure.
	virtual std::unique_ptr<HwOutputSample> CreateOutputSample(size_t bytes) = 0;
	// In: the caller's sample or null. Out on kOk: the sample holding the picture, or null.
	virtual HwResult ProcessOutput(std::unique_ptr<HwOutputSample> *sample) = 0;

	virtual std::unique_ptr<HwStaging> CreateStaging(uint32_t width, uint32_t height) = 0;
};

// The VA-API implementation on FFmpeg; its Start fails where no VA-API device opens.
std::unique_ptr<HardwareDecoderLayer> MakeVaapiDecoderLayer();

} // namespace relmux
