/*
 * Wraps OpenSSL for random bytes with a kernel fallback, SHA-256, wiping and AES-256-GCM sealing.
 * SealBlob lays out a version byte, a nonce from RandomBytes, the ciphertext and the tag, and
 * OpenBlob reads the same offsets back, so the three size constants fix the format both share.
 * Contexts sit in unique_ptrs so every early return frees them.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform {

namespace {

constexpr uint8_t kBlobVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxFree {
	void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
	void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

} // namespace

void RandomBytes(void *out, size_t n)
{
	auto *p = static_cast<unsigned char *>(out);
	if (n == 0)
		return;
	if (RAND_bytes(p, static_cast<int>(n)) == 1)
		return;
	// OpenSSL could not seed itself; ask the kernel directly. Identifiers and PKCE verifiers
	// made of zeros would be guessable, so there is no silent fallback beyond this.
	size_t done = 0;
	while (done < n) {
		// getrandom may fill fewer bytes than asked, so the loop advances by what it got until all
		// n bytes are done.
		ssize_t got = getrandom(p + done, n - done, 0);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			// Any error other than an interrupted call ends the process instead of leaving the
			// buffer unfilled.
			std::abort();
		}
		done += static_cast<size_t>(got);
	}
}

std::array<uint8_t, 32> Sha256(const void *data, size_t n)
{
	std::array<uint8_t, 32> digest{};
	unsigned int len = 0;
	std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
	// The digest is returned only when every step succeeds and exactly 32 bytes were written;
	// otherwise the result is a zero-filled array.
	if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
	    EVP_DigestUpdate(ctx.get(), data, n) == 1 && EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1 &&
	    len == digest.size())
		return digest;
	return std::array<uint8_t, 32>{};
}

void SecureWipe(void *data, size_t n)
{
	if (data && n)
		OPENSSL_cleanse(data, n);
}

void SecureWipe(std::string &text)
{
	SecureWipe(text.data(), text.size());
	text.clear();
}

bool SealBlob(const AesKey &key, const std::string &plaintext, const std::string &aad, std::string *blob)
{
	if (!blob)
		return false;
	// The whole blob is sized up front: a 5-byte plaintext gives 1 + 12 + 5 + 16 = 34 bytes.
	std::string out(1 + kNonceSize + plaintext.size() + kTagSize, '\0');
	auto *o = reinterpret_cast<unsigned char *>(out.data());
	o[0] = kBlobVersion;
	RandomBytes(o + 1, kNonceSize);
	CipherCtx ctx(EVP_CIPHER_CTX_new());
	int len = 0;
	// The nonce length must be set before the second init loads the key and nonce.
	if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
	    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
	    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), o + 1) != 1)
		return false;
	if (!aad.empty() &&
	    EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(aad.data()),
			      static_cast<int>(aad.size())) != 1)
		return false;
	unsigned char *ct = o + 1 + kNonceSize;
	if (!plaintext.empty() &&
	    EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char *>(plaintext.data()),
			      static_cast<int>(plaintext.size())) != 1)
		return false;
	int tail = 0;
	// GCM final emits no more ciphertext, so the tag goes straight into the 16 bytes after the
	// ciphertext.
	if (EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &tail) != 1 ||
	    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + plaintext.size()) !=
		1)
		return false;
	*blob = std::move(out);
	return true;
}

bool OpenBlob(const AesKey &key, const std::string &blob, const std::string &aad, std::string *plaintext)
{
	if (!plaintext)
		return false;
	plaintext->clear();
	// Example: a 45-byte blob holds 45 - 1 - 12 - 16 = 16 bytes of ciphertext; a blob under 29
	// bytes has no room for the header and tag.
	if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<uint8_t>(blob[0]) != kBlobVersion)
		return false;
	const auto *b = reinterpret_cast<const unsigned char *>(blob.data());
	size_t ct_len = blob.size() - 1 - kNonceSize - kTagSize;
	// The OpenSSL calls take int lengths, so longer input is refused before the casts below.
	if (ct_len > static_cast<size_t>(INT32_MAX))
		return false;
	std::string out(ct_len, '\0');
	CipherCtx ctx(EVP_CIPHER_CTX_new());
	int len = 0;
	bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
		  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
		  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), b + 1) == 1;
	if (ok && !aad.empty())
		ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(aad.data()),
				       static_cast<int>(aad.size())) == 1;
	if (ok && ct_len)
		ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
				       b + 1 + kNonceSize, static_cast<int>(ct_len)) == 1;
	// The expected tag is set before final, which compares it and fails on a wrong key, changed
	// data or different aad.
	if (ok)
		ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
					 const_cast<unsigned char *>(b + 1 + kNonceSize + ct_len)) == 1;
	int tail = 0;
	if (ok)
		ok = EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + ct_len, &tail) == 1;
	if (!ok) {
		// Bytes decrypted before a failed check are wiped so unauthenticated plaintext is not left
		// behind.
		SecureWipe(out);
		return false;
	}
	*plaintext = std::move(out);
	return true;
}

} // namespace platform
