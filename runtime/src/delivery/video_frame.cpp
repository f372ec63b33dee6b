/*
 * Makes heap picture buffers that keep their tightly packed planes in one byte vector, and a pool
 * that recycles NV12 buffers. When a pooled buffer's last reference goes, it returns itself to the
 * free list of the pool's shared core. Get reuses a free buffer and resizes it, or allocates a new
 * one. Each buffer in use holds a reference to the core, so the pool can be destroyed while
 * buffers are still out.
 */
#include "delivery/video_frame.hpp"
#include "delivery/nv12_buffer_pool.hpp"

#include <mutex>
#include <new>
#include <vector>

namespace relmux {

namespace {

class OwnedBuffer : public VideoFrameBuffer {
public:
	OwnedBuffer(Type type, int width, int height) : VideoFrameBuffer(type) { Resize(width, height); }

	void Resize(int width, int height)
	{
		// Chroma sizes round up, so 641 x 361 gives 321 x 181.
		const int chroma_w = (width + 1) / 2;
		const int chroma_h = (height + 1) / 2;
		const size_t luma = static_cast<size_t>(width) * height;
		if (type() == Type::kI420) {
			const size_t chroma = static_cast<size_t>(chroma_w) * chroma_h;
			bytes_.resize(luma + 2 * chroma);
			SetLayout(width, height, bytes_.data(), width, bytes_.data() + luma, chroma_w,
				  bytes_.data() + luma + chroma, chroma_w);
		} else {
			// The NV12 UV plane interleaves U and V, so each row is chroma_w * 2 bytes. The third
			// plane is null with stride 0.
			bytes_.resize(luma + static_cast<size_t>(chroma_w) * 2 * chroma_h);
			SetLayout(width, height, bytes_.data(), width, bytes_.data() + luma, chroma_w * 2, nullptr, 0);
		}
	}

	uint8_t *Mutable(int plane) { return const_cast<uint8_t *>(data(plane)); }

protected:
	void OnLastRelease() const override { delete this; }

private:
	std::vector<uint8_t> bytes_;
};

class PooledNv12Buffer final : public OwnedBuffer {
public:
	PooledNv12Buffer(int width, int height) : OwnedBuffer(Type::kNV12, width, height) {}
	std::shared_ptr<Nv12BufferPool::Core> owner;

protected:
	void OnLastRelease() const override;
};

} // namespace

struct Nv12BufferPool::Core {
	std::mutex mutex;
	// Free buffers hold no core reference, because OnLastRelease moves owner out; otherwise the
	// core would keep itself alive.
	std::vector<PooledNv12Buffer *> free; // guarded by mutex

	// Only free buffers are deleted here; a buffer still in use keeps the core alive until it
	// comes back.
	~Core()
	{
		for (auto *buffer : free)
			delete buffer;
	}
};

void PooledNv12Buffer::OnLastRelease() const
{
	auto *self = const_cast<PooledNv12Buffer *>(this);
	// The pool may be gone already: the buffer's own reference keeps its core alive, and
	// dropping that reference last frees the core and with it this buffer.
	std::shared_ptr<Nv12BufferPool::Core> core = std::move(self->owner);
	{
		std::lock_guard<std::mutex> lock(core->mutex);
		core->free.push_back(self);
	}
}

Nv12BufferPool::Nv12BufferPool() : core_(std::make_shared<Core>()) {}

Nv12BufferPool::~Nv12BufferPool() = default;

BufferRef Nv12BufferPool::Get(int width, int height)
{
	PooledNv12Buffer *buffer = nullptr;
	{
		std::lock_guard<std::mutex> lock(core_->mutex);
		if (!core_->free.empty()) {
			buffer = core_->free.back();
			core_->free.pop_back();
		}
	}
	try {
		// Resize reuses the vector's capacity; growing it can throw bad_alloc.
		if (buffer)
			buffer->Resize(width, height);
		else
			buffer = new PooledNv12Buffer(width, height);
	} catch (const std::bad_alloc &) {
		// On failure this deletes the reused buffer, or does nothing when new threw and buffer is
		// still null.
		delete buffer;
		return BufferRef();
	}
	// The core reference is set only after success, so a buffer that failed never pins the core.
	buffer->owner = core_;
	return BufferRef(buffer);
}

BufferRef MakeI420Buffer(int width, int height)
{
	return BufferRef(new OwnedBuffer(VideoFrameBuffer::Type::kI420, width, height));
}

BufferRef MakeNv12Buffer(int width, int height)
{
	return BufferRef(new OwnedBuffer(VideoFrameBuffer::Type::kNV12, width, height));
}

uint8_t *MutablePlane(const BufferRef &buffer, int plane)
{
	return const_cast<uint8_t *>(buffer->data(plane));
}

} // namespace relmux
