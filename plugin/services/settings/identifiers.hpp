#pragma once

#include <cstddef>
#include <string>

namespace relmux {

// Stateless identifier and encoding helpers; safe to call from any thread.

// base64url (RFC 4648 section 5) without padding.
std::string Base64UrlEncode(const void *data, size_t length);

// S256 code challenge (RFC 7636) of a code verifier: base64url of its SHA-256 digest.
std::string PkceChallenge(const std::string &verifier);

// 48 fresh random bytes in base64url: 64 characters, a valid PKCE code verifier.
std::string RandomToken();

// A fresh random version-4 UUID, lower-case, 36 characters.
std::string MakeUuid();

// A fresh random channel code "CAM-XXXX-XX" from an alphabet without I, O, 0 and 1.
std::string MakeChannelCode();

// Percent-encodes every byte outside the RFC 3986 unreserved set (a space becomes %20).
std::string UrlEncode(const std::string &text);

// Turns "+" into a space and decodes %XX escapes; malformed escapes stay as they are.
std::string UrlDecode(const std::string &text);

// Decoded value of the first "&"-separated name=value pair whose name equals key; empty when absent.
std::string GetQueryParam(const std::string &query, const std::string &key);

} // namespace relmux
