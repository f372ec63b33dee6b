#pragma once

namespace platform {

// Names the calling thread as the kernel shows it (at most 15 characters are kept).
void SetCurrentThreadName(const char *name);

} // namespace platform
