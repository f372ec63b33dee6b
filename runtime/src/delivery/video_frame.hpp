#pragma once

// Decoded pictures as they travel from a decoder to the delivery side: reference-counted
// NV12 or I420 buffers plus the metadata of the access unit they came from.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace relmux {

// Colour description carried by the H.264 VUI; code points as in ITU-T H.273.
struct ColorSpace {
	enum class MatrixID : uint8_t {
		kRGB = 0,
		kBT709 = 1,
		kUnspecified = 2,
		kFCC = 4,
		kBT470BG = 5,
		kSMPTE170M = 6,
		kSMPTE240M = 7,
		kYCOCG = 8,
		kBT2020_NCL = 9,
		kBT2020_CL = 10,
		kSMPTE2085 = 11,
		kCDNCLS = 12,
		kCDCLS = 13,
		kBT2100_ICTCP = 14,
	};
	enum class RangeID : uint8_t { kInvalid = 0, kLimited = 1, kFull = 2, kDerived = 3 };

	MatrixID matrix = MatrixID::kUnspecified;
	RangeID range = RangeID::kInvalid;

	bool operator==(const ColorSpace &) const = default;
};

// Planes of one picture. NV12: Y and interleaved UV. I420: Y, U, V.
class VideoFrameBuffer {
public:
	enum class Type { kNV12, kI420 };

	Type type() const { return type_; }
	int width() const { return width_; }
	int height() const { return height_; }
	const uint8_t *data(int plane) const { return planes_[plane]; }
	int stride(int plane) const { return strides_[plane]; }

	void AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
	void Release() const
	{
		if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
			OnLastRelease();
	}

protected:
	explicit VideoFrameBuffer(Type type) : type_(type) {}
	virtual ~VideoFrameBuffer() = default;
	// Called when the last reference goes: free the buffer or hand it back to its pool.
	virtual void OnLastRelease() const = 0;

	void SetLayout(int width, int height, const uint8_t *p0, int s0, const uint8_t *p1, int s1, const uint8_t *p2,
		       int s2)
	{
		width_ = width;
		height_ = height;
		planes_[0] = p0;
		planes_[1] = p1;
		planes_[2] = p2;
		strides_[0] = s0;
		strides_[1] = s1;
		strides_[2] = s2;
	}

private:
	Type type_;
	int width_ = 0;
	int height_ = 0;
	const uint8_t *planes_[3] = {};
	int strides_[3] = {};
	mutable std::atomic<int> refs_{0};
};

// Holds one reference to a buffer.
class BufferRef {
public:
	BufferRef() = default;
	explicit BufferRef(const VideoFrameBuffer *buffer) : buffer_(buffer)
	{
		if (buffer_)
			buffer_->AddRef();
	}
	BufferRef(const BufferRef &other) : BufferRef(other.buffer_) {}
	BufferRef(BufferRef &&other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
	BufferRef &operator=(BufferRef other) noexcept
	{
		std::swap(buffer_, other.buffer_);
		return *this;
	}
	~BufferRef()
	{
		if (buffer_)
			buffer_->Release();
	}

	const VideoFrameBuffer *get() const { return buffer_; }
	const VideoFrameBuffer *operator->() const { return buffer_; }
	explicit operator bool() const { return buffer_ != nullptr; }

private:
	const VideoFrameBuffer *buffer_ = nullptr;
};

struct VideoFrame {
	BufferRef buffer;
	uint32_t rtp_timestamp = 0;
	int rotation = 0; // degrees clockwise: 0, 90, 180 or 270
	std::optional<ColorSpace> color_space;
	int64_t timestamp_us = 0; // when the frame is due for display, CLOCK_MONOTONIC
};

class VideoFrameSink {
public:
	virtual ~VideoFrameSink() = default;
	virtual void OnFrame(const VideoFrame &frame) = 0;
};

// Heap buffers that own their planes, tightly packed.
BufferRef MakeI420Buffer(int width, int height);
BufferRef MakeNv12Buffer(int width, int height);
// Writable planes of a buffer made by the functions above or by an Nv12BufferPool.
uint8_t *MutablePlane(const BufferRef &buffer, int plane);

} // namespace relmux
