/*
 * Checks the identifier helpers against fixed vectors and against the shape of random output:
 * base64url lengths and alphabet, challenge and token lengths, UUID version and variant digits,
 * channel code layout, percent-encoding cases, decoding edge cases and round trips, query lookup
 * rules, and concurrent UUID generation.
 */
#include "services/settings/identifiers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relmux;

// Kept apart from the implementation's table so that a change there fails these tests.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool AllBase64Url(const std::string &s)
{
	return s.find_first_not_of(kB64Url) == std::string::npos;
}

TEST(Base64Url, LengthsAndAlphabet)
{
	const unsigned char bytes[] = {0xfb, 0xff, 0xbf};
	EXPECT_EQ(Base64UrlEncode(bytes, 0), "");
	// 0xfb alone gives indices 62 and 48, that is '-' then 'w', showing both URL-safe characters
	// appear.
	EXPECT_EQ(Base64UrlEncode(bytes, 1), "-w");
	EXPECT_EQ(Base64UrlEncode(bytes, 2), "-_8");
	EXPECT_EQ(Base64UrlEncode(bytes, 3), "-_-_");
	EXPECT_EQ(Base64UrlEncode("foobar", 6), "Zm9vYmFy");
	EXPECT_EQ(Base64UrlEncode("fooba", 5), "Zm9vYmE");
	EXPECT_EQ(Base64UrlEncode("foob", 4), "Zm9vYg");
	std::string all;
	for (int i = 0; i < 256; ++i)
		all.push_back(static_cast<char>(i));
	std::string enc = Base64UrlEncode(all.data(), all.size());
	// 256 bytes are 85 full groups of 4 characters plus one leftover byte of 2 characters: 342.
	EXPECT_EQ(enc.size(), 4 * (256 / 3) + 2);
	EXPECT_TRUE(AllBase64Url(enc));
}

TEST(Pkce, Rfc7636AppendixB)
{
	// A fixed verifier and its expected challenge, pinning SHA-256 and unpadded base64url
	// together.
	EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
		  "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, TokensAndChallengesHaveFixedLengths)
{
	std::set<std::string> seen;
	for (int i = 0; i < 200; ++i) {
		std::string t = RandomToken();
		// 48 bytes are exactly 16 groups, so 64 characters with no partial group.
		ASSERT_EQ(t.size(), 64u);
		ASSERT_TRUE(AllBase64Url(t));
		std::string c = PkceChallenge(t);
		// A 32-byte digest is 10 full groups (40 characters) plus 2 bytes (3 characters): 43.
		ASSERT_EQ(c.size(), 43u);
		ASSERT_TRUE(AllBase64Url(c));
		seen.insert(t);
	}
	// Any repeat among 200 draws would point to the random source.
	EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, FormVersionAndVariant)
{
	std::set<std::string> seen;
	std::set<char> variants;
	for (int i = 0; i < 500; ++i) {
		std::string u = MakeUuid();
		ASSERT_EQ(u.size(), 36u);
		for (size_t k = 0; k < u.size(); ++k) {
			if (k == 8 || k == 13 || k == 18 || k == 23)
				ASSERT_EQ(u[k], '-') << u;
			else
				ASSERT_NE(std::string("0123456789abcdef").find(u[k]), std::string::npos) << u;
		}
		// Index 14 is the first hex digit of byte 6, forced to 4.
		ASSERT_EQ(u[14], '4') << u;
		// Index 19 is the first hex digit of byte 8, whose top bits are forced to 10.
		ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
		variants.insert(u[19]);
		seen.insert(u);
	}
	EXPECT_EQ(seen.size(), 500u);
	// All four variant digits turn up in 500 draws, so the low bits of byte 8 stay random.
	EXPECT_EQ(variants.size(), 4u);
}

TEST(ChannelCode, FormAndAlphabet)
{
	const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
	std::set<char> used;
	std::set<std::string> seen;
	for (int i = 0; i < 2000; ++i) {
		std::string c = MakeChannelCode();
		// "CAM-" plus 4 characters, a dash and 2 more: 11.
		ASSERT_EQ(c.size(), 11u);
		ASSERT_EQ(c.substr(0, 4), "CAM-");
		ASSERT_EQ(c[8], '-');
		for (size_t k : {4, 5, 6, 7, 9, 10}) {
			ASSERT_NE(alphabet.find(c[k]), std::string::npos) << c;
			used.insert(c[k]);
		}
		seen.insert(c);
	}
	// 32^6 codes: 2000 draws repeat with probability far below one in a thousand.
	EXPECT_GT(seen.size(), 1995u);
	// Every alphabet entry is reached, showing the 5-bit mask spans all 32.
	EXPECT_EQ(used.size(), 32u);
	EXPECT_NE(MakeChannelCode(), MakeChannelCode());
}

TEST(UrlEncode, Cases)
{
	EXPECT_EQ(UrlEncode("openid email profile"), "openid%20email%20profile");
	EXPECT_EQ(UrlEncode("a~b.c-d_e"), "a~b.c-d_e");
	// Reserved characters, '+' and '%' are all escaped, so a decoder cannot read '+' as a space.
	EXPECT_EQ(UrlEncode("http://x/y?a=1&b=+%"), "http%3A%2F%2Fx%2Fy%3Fa%3D1%26b%3D%2B%25");
	EXPECT_EQ(UrlEncode("\xc3\xa9"), "%C3%A9");
	// Built with an explicit length so the leading zero byte stays in the string.
	EXPECT_EQ(UrlEncode(std::string("\0\x7f", 2)), "%00%7F");
	EXPECT_EQ(UrlEncode(""), "");
}

TEST(UrlDecode, Cases)
{
	struct Case {
		std::string in, out;
	} cases[] = {
	    {"a+b", "a b"},         {"%2f%2F", "//"}, {"100%", "100%"},
	    {"%4", "%4"},           {"%zz", "%zz"},   {"%G1", "%G1"},
	    {"%4g", "%4g"}, // a half-readable pair stays literal
	    {"% 1", "% 1"},         {"%%41", "%A"},   {"%00x", std::string("\0x", 2)},
	    {"%C3%A9", "\xc3\xa9"}, {"%ff", "\xff"},  {"", ""},
	    {"plain", "plain"},
	};
	// Covers short, non-hex and half-hex escapes, a doubled '%', a decoded zero byte and a high
	// byte.
	for (const auto &c : cases)
		EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

TEST(UrlDecode, InvertsUrlEncode)
{
	std::string all;
	for (int i = 0; i < 256; ++i)
		all.push_back(static_cast<char>(i));
	// Holds because UrlEncode escapes '+', and a decoded escape is never turned into a space.
	EXPECT_EQ(UrlDecode(UrlEncode(all)), all);
}

TEST(GetQueryParam, Cases)
{
	struct Case {
		std::string query, key, out;
	} cases[] = {
	    {"code=a%20b&state=x", "code", "a b"},
	    {"code=a%20b&state=x", "Code", ""},
	    {"code=a%20b&state=x", "state", "x"},
	    {"x&code=1", "x", ""},
	    {"x&code=1", "code", "1"},
	    {"a=1&a=2", "a", "1"},
	    {"state=a=b", "state", "a=b"},
	    {"a=&b=2", "a", ""},
	    {"", "a", ""},
	    {"a%20b=1", "a b", ""},
	    {"a+b=1&c=d+e", "c", "d e"},
	    {"&&a=1&", "a", "1"},
	    {"ab=1&a=2", "a", "2"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(GetQueryParam(c.query, c.key), c.out) << c.query << " / " << c.key;
}

TEST(Identifiers, CallableFromManyThreads)
{
	std::vector<std::thread> threads;
	std::vector<std::set<std::string>> results(8);
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([&, t] {
			for (int i = 0; i < 200; ++i)
				results[t].insert(MakeUuid());
		});
	for (auto &th : threads)
		th.join();
	std::set<std::string> all;
	for (auto &r : results)
		all.insert(r.begin(), r.end());
	// 8 threads of 200 draws must all differ.
	EXPECT_EQ(all.size(), 1600u);
}

} // namespace
