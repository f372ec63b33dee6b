#pragma once

#include <gst/gst.h>

#include <chrono>

namespace relmux {

// Sends a DTLS close_notify on every established DTLS connection inside `webrtc` and waits until
// each has gone out to ICE, at most `bound`. The far end then learns at once that the session
// ended, instead of when its consent checks time out. Afterwards the connections send nothing.
// Returns how many went out in time.
int CloseDtlsConnections(GstElement *webrtc, std::chrono::milliseconds bound);

} // namespace relmux
