#pragma once

#include <gst/gst.h>

namespace relmux {

// Makes one RTP session of rtpbin acknowledge what it receives promptly (see the source).
// Call before media flows: the first report interval is fixed when the first report goes.
void FeedBackPromptly(GstElement *rtpbin, guint session_id);

} // namespace relmux
