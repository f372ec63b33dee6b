#pragma once

#include "delivery/video_frame.hpp"

#include <memory>

namespace relmux {

// Hands out NV12 buffers of one size and takes them back when their last reference goes,
// so a steady stream of pictures allocates nothing. Buffers may outlive the pool.
class Nv12BufferPool {
public:
	Nv12BufferPool();
	~Nv12BufferPool();
	Nv12BufferPool(const Nv12BufferPool &) = delete;
	Nv12BufferPool &operator=(const Nv12BufferPool &) = delete;

	// Null when memory runs out.
	BufferRef Get(int width, int height);

	struct Core;

private:
	std::shared_ptr<Core> core_;
};

} // namespace relmux
