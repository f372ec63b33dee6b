#pragma once

#include "decode/hybrid_h264_decoder_factory.hpp"

namespace relmux {

// Loads and builds, once per process, what the first peer would otherwise pay for: the DTLS
// certificates, the plug-ins and types behind webrtcbin and the media branches, one answer's
// negotiation (no candidates are gathered, nothing is sent) and an H.264 decoder. Blocking: the
// runtime runs it on a thread of its own.
void WarmUp(const HybridH264DecoderFactory &decoders);

} // namespace relmux
