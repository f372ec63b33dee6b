#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

struct CloseFrame {
	int code = 0;
	std::string reason; // UTF-8
};

// Looks for an unmasked close frame with a status (payload of 2 to 125 bytes, reason valid UTF-8)
// that ends exactly at the end of `data`, as a server sends it. Of several candidates the
// longest wins: a shorter one can only lie inside the longer one's reason.
std::optional<CloseFrame> FindTrailingCloseFrame(const unsigned char *data, size_t size);

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool IsValidUtf8(const unsigned char *data, size_t size);

} // namespace platform
