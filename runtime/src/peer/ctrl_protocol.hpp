#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace relmux {

// Accepted labels of the control data channel.
bool IsControlChannelLabel(const char *label);

// Plain text scan for "key": <integer>; not a JSON parser.
bool ExtractJsonInt(const std::string &text, const char *key, int64_t *value);

// A ping the runtime answers itself: a text of at least 11 bytes naming "ctrl_ping" with
// integer seq and t_send_ms.
bool ParseCtrlPing(const uint8_t *data, size_t len, bool binary, int64_t *seq, int64_t *t_send_ms);

// The pong text; empty when it would not fit in 255 characters.
std::string FormatCtrlPong(int64_t seq, int64_t t_send_ms, double jitter_buffer_ms);

} // namespace relmux
