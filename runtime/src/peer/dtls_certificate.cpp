/*
 * Makes one self-signed ECDSA certificate per process, at most once and on first use. The PEM
 * holds the certificate followed by its unencrypted private key. The fingerprint is hashed from
 * the certificate part alone, and it is written into outgoing SDP. No call order is needed,
 * because asking for the fingerprint generates the certificate first.
 */
#include "peer/dtls_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>

namespace relmux {

namespace {

// Copies out whatever was written to a memory BIO, or returns empty when nothing was.
std::string BioText(BIO *bio)
{
	char *data = nullptr;
	const long len = BIO_get_mem_data(bio, &data);
	return len > 0 && data ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// A self-signed certificate over a P-256 key, as the phone's WebRTC stack makes its own: the key
// takes well under a millisecond where an RSA key takes hundreds.
std::string MakeEcdsaCertificatePem()
{
	std::string pem;
	EVP_PKEY *key = EVP_EC_gen("P-256");
	X509 *cert = X509_new();
	BIO *bio = BIO_new(BIO_s_mem());
	if (key && cert && bio) {
		unsigned char serial[8];
		RAND_bytes(serial, sizeof(serial));
		// Clearing the top bit of the first random byte keeps the serial below 2^63.
		ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert),
					(static_cast<uint64_t>(serial[0] & 0x7f) << 56) | (uint64_t(serial[1]) << 48) |
					    (uint64_t(serial[2]) << 40) | (uint64_t(serial[3]) << 32) |
					    (uint64_t(serial[4]) << 24) | (uint64_t(serial[5]) << 16) |
					    (uint64_t(serial[6]) << 8) | uint64_t(serial[7]));
		// The version field is zero-based, so 2 means X.509 v3.
		X509_set_version(cert, 2);
		// A day back absorbs clock skew between the two ends.
		X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
		X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
		X509_set_pubkey(cert, key);
		X509_NAME *name = X509_get_subject_name(cert);
		X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
					   reinterpret_cast<const unsigned char *>("norvane-cam"), -1, -1, 0);
		// The issuer equals the subject and the certificate is signed with its own key, which
		// makes it self-signed.
		X509_set_issuer_name(cert, name);
		// Any failed step leaves the result empty, and the frees below also run when an allocation
		// failed.
		if (X509_sign(cert, key, EVP_sha256()) > 0 && PEM_write_bio_X509(bio, cert) == 1 &&
		    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1)
			pem = BioText(bio);
	}
	BIO_free(bio);
	X509_free(cert);
	EVP_PKEY_free(key);
	return pem;
}

// SHA-256 over the certificate's DER form, as SDP writes it.
std::string Sha256Fingerprint(const std::string &pem)
{
	std::string text;
	BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
	// Reading the PEM as a certificate takes only the first block, so the key after it is never
	// hashed.
	X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	if (cert && X509_digest(cert, EVP_sha256(), digest, &len) == 1) {
		for (unsigned int i = 0; i < len; ++i) {
			char hex[4];
			// Each byte becomes two uppercase hex digits, with a colon before all but the first,
			// so 32 bytes give 95 characters.
			std::snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", digest[i]);
			text += hex;
		}
	}
	X509_free(cert);
	BIO_free(bio);
	return text;
}

} // namespace

const std::string &DtlsCertificatePem()
{
	static std::once_flag once;
	static std::string pem;
	// Concurrent first callers wait for a single generation. A failed generation leaves the text
	// empty for the rest of the process.
	std::call_once(once, [] { pem = MakeEcdsaCertificatePem(); });
	return pem;
}

const std::string &DtlsCertificateFingerprint()
{
	static std::once_flag once;
	static std::string fingerprint;
	std::call_once(once, [] { fingerprint = Sha256Fingerprint(DtlsCertificatePem()); });
	return fingerprint;
}

std::string WithDtlsFingerprint(const std::string &sdp)
{
	const std::string &fingerprint = DtlsCertificateFingerprint();
	if (fingerprint.empty())
		return sdp;
	static const std::string kPrefix = "a=fingerprint:sha-256 ";
	std::string out;
	out.reserve(sdp.size());
	size_t start = 0;
	while (start < sdp.size()) {
		size_t end = sdp.find('\n', start);
		// Each line keeps its own terminator, so concatenating the pieces rebuilds the SDP apart
		// from the replaced lines.
		end = end == std::string::npos ? sdp.size() : end + 1;
		std::string line = sdp.substr(start, end - start);
		if (line.compare(0, kPrefix.size(), kPrefix) == 0) {
			const bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
			// For "a=fingerprint:sha-256 11:22\r\n", everything after the prefix becomes the
			// certificate's fingerprint, and the CRLF is kept.
			line = kPrefix + fingerprint + (crlf ? "\r\n" : "\n");
		}
		out += line;
		start = end;
	}
	return out;
}

void UseDtlsCertificate(GstBin *, GstElement *added, gpointer)
{
	// A transport's receive bin holds its dtlssrtpdec; the encoder follows the decoder's
	// connection, and the transport's "certificate" is the decoder's "pem".
	if (!GST_IS_BIN(added))
		return;
	const std::string &pem = DtlsCertificatePem();
	if (pem.empty())
		return;
	// The iteration recurses, so a decoder nested below the added bin is found too.
	GstIterator *it = gst_bin_iterate_recurse(GST_BIN(added));
	GValue item = G_VALUE_INIT;
	while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
		auto *element = GST_ELEMENT(g_value_get_object(&item));
		GstElementFactory *factory = gst_element_get_factory(element);
		// Matching on the factory name finds each dtlssrtpdec whatever its element name.
		if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "dtlssrtpdec") == 0)
			g_object_set(element, "pem", pem.c_str(), nullptr);
		g_value_reset(&item);
	}
	g_value_unset(&item);
	gst_iterator_free(it);
}

} // namespace relmux
