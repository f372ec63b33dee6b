/*
 * Builds random identifiers from platform random bytes and handles the text encodings they travel
 * in: unpadded base64url, percent-encoding and decoding, and query-string lookup. RandomToken
 * feeds PkceChallenge as verifier and challenge, and GetQueryParam decodes each value it returns
 * through UrlDecode. No state is kept between calls.
 */
#include "services/settings/identifiers.hpp"

#include "platform/crypto.hpp"

#include <cstdint>
#include <cstdio>

namespace relmux {

namespace {

constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kChannelAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Value of one hex digit in either case, or -1 so the caller can keep a bad escape literal.
int HexValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

} // namespace

std::string Base64UrlEncode(const void *data, size_t length)
{
	const auto *p = static_cast<const uint8_t *>(data);
	std::string out;
	// Upper bound: the padded length, although unpadded output of a 1-byte input is only 2
	// characters.
	out.reserve(4 * ((length + 2) / 3));
	for (size_t i = 0; i < length; i += 3) {
		bool has1 = i + 1 < length;
		bool has2 = i + 2 < length;
		// Packs up to three bytes into 24 bits with missing bytes as zero; for the single byte
		// 0xfb, v is 0xfb0000, giving indices 62 and 48, that is "-w".
		uint32_t v = uint32_t(p[i]) << 16 | uint32_t(has1 ? p[i + 1] : 0) << 8 | uint32_t(has2 ? p[i + 2] : 0);
		out.push_back(kBase64UrlAlphabet[(v >> 18) & 0x3F]);
		out.push_back(kBase64UrlAlphabet[(v >> 12) & 0x3F]);
		// Trailing characters appear only for bytes actually present, so 1 byte gives 2 characters
		// and 2 bytes give 3, with no '=' padding.
		if (has1)
			out.push_back(kBase64UrlAlphabet[(v >> 6) & 0x3F]);
		if (has2)
			out.push_back(kBase64UrlAlphabet[v & 0x3F]);
	}
	return out;
}

std::string PkceChallenge(const std::string &verifier)
{
	auto digest = platform::Sha256(verifier.data(), verifier.size());
	return Base64UrlEncode(digest.data(), digest.size());
}

std::string RandomToken()
{
	uint8_t bytes[48] = {};
	platform::RandomBytes(bytes, sizeof(bytes));
	std::string token = Base64UrlEncode(bytes, sizeof(bytes));
	// The random bytes stay in the returned token only.
	platform::SecureWipe(bytes, sizeof(bytes));
	return token;
}

std::string MakeUuid()
{
	uint8_t b[16] = {};
	platform::RandomBytes(b, sizeof(b));
	// Top nibble of byte 6 becomes 4, the version digit at text index 14.
	b[6] = (b[6] & 0x0F) | 0x40;
	// Top two bits of byte 8 become 10, so text index 19 is one of 8, 9, a or b.
	b[8] = (b[8] & 0x3F) | 0x80;
	char text[37];
	std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
		      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
	// Takes exactly the 36 characters, without the terminator snprintf needed the 37th byte for.
	return std::string(text, 36);
}

std::string MakeChannelCode()
{
	uint8_t b[6] = {};
	platform::RandomBytes(b, sizeof(b));
	std::string code = "CAM-";
	for (int i = 0; i < 4; ++i)
		code.push_back(kChannelAlphabet[b[i] & 0x1F]);
	code.push_back('-');
	for (int i = 4; i < 6; ++i)
		code.push_back(kChannelAlphabet[b[i] & 0x1F]);
	return code;
}

std::string UrlEncode(const std::string &text)
{
	static constexpr char kHex[] = "0123456789ABCDEF";
	std::string out;
	out.reserve(text.size() * 3);
	for (unsigned char c : text) {
		bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
				  c == '-' || c == '.' || c == '_' || c == '~';
		if (unreserved) {
			out.push_back(static_cast<char>(c));
		} else {
			out.push_back('%');
			// c is unsigned, so c >> 4 stays within 0..15.
			out.push_back(kHex[c >> 4]);
			out.push_back(kHex[c & 0x0F]);
		}
	}
	return out;
}

std::string UrlDecode(const std::string &text)
{
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size(); ++i) {
		char c = text[i];
		// An escape needs two characters after the '%'; a '%' in the last two places stays
		// literal.
		if (c == '%' && i + 2 < text.size()) {
			int hi = HexValue(text[i + 1]);
			int lo = HexValue(text[i + 2]);
			// Only a pair of two hex digits is an escape; anything else stays literal text.
			if (hi >= 0 && lo >= 0) {
				out.push_back(static_cast<char>(hi << 4 | lo));
				i += 2;
				continue;
			}
			// Only the '%' is consumed, so the next character is examined again: "%%41" gives
			// "%A".
			out.push_back('%');
		} else if (c == '+') {
			out.push_back(' ');
		} else {
			out.push_back(c);
		}
	}
	return out;
}

std::string GetQueryParam(const std::string &query, const std::string &key)
{
	size_t start = 0;
	while (start < query.size()) {
		size_t end = query.find('&', start);
		if (end == std::string::npos)
			end = query.size();
		size_t eq = query.find('=', start);
		// The name must match key over its whole length and is compared undecoded; a segment with
		// no '=' before the next '&' never matches.
		if (eq != std::string::npos && eq < end && query.compare(start, eq - start, key) == 0)
			return UrlDecode(query.substr(eq + 1, end - eq - 1));
		start = end + 1;
	}
	return std::string();
}

} // namespace relmux
