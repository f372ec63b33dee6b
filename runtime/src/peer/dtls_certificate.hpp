#pragma once

#include <gst/gst.h>

#include <string>

namespace relmux {

// The process's DTLS certificate and its key, in PEM form: ECDSA P-256, made on first use and
// kept until the process ends. Empty when OpenSSL could not make one.
const std::string &DtlsCertificatePem();

// SHA-256 fingerprint of that certificate in SDP form ("AB:CD:..."); empty without one.
const std::string &DtlsCertificateFingerprint();

// webrtcbin 1.22 hashes a given PEM whole, key included, for the a=fingerprint lines it writes;
// this puts the certificate's own fingerprint back, the one the DTLS handshake shows.
std::string WithDtlsFingerprint(const std::string &sdp);

// Gives every DTLS transport that webrtcbin creates the process's certificate, before the
// answer reads its fingerprint. Connected to webrtcbin's "element-added".
void UseDtlsCertificate(GstBin *webrtc, GstElement *added, gpointer);

} // namespace relmux
