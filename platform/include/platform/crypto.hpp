#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Fills the buffer from the system's cryptographic random generator. Never returns
// predictable bytes: when no generator works at all the process is aborted.
void RandomBytes(void *out, size_t n);

// SHA-256 of the bytes.
std::array<uint8_t, 32> Sha256(const void *data, size_t n);

// Overwrites the buffer with zeros in a way the compiler cannot drop.
void SecureWipe(void *data, size_t n);

// Wipes a string's bytes (its capacity stays allocated) and empties it.
void SecureWipe(std::string &text);

using AesKey = std::array<uint8_t, 32>;

// AES-256-GCM with a fresh 96-bit nonce; `aad` is authenticated but not encrypted.
// Blob layout: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
bool SealBlob(const AesKey &key, const std::string &plaintext, const std::string &aad, std::string *blob);

// Reverses SealBlob. False for a wrong key, a damaged blob or an unknown version; the
// plaintext is then left empty.
bool OpenBlob(const AesKey &key, const std::string &blob, const std::string &aad, std::string *plaintext);

} // namespace platform
