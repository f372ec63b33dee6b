/*
 * Table tests for FindTrailingCloseFrame and IsValidUtf8: each case either builds raw frame bytes
 * and checks whether a close frame is found at their very end, with which code and reason, or
 * checks whether a byte string is accepted as UTF-8.
 */
#include "platform/websocket_close_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds an unmasked frame: the first byte, a one-byte length of 2 plus the reason size, then the
// code big-endian; Frame(401, "x") gives 88 03 01 91 78. Only reasons of up to 123 bytes keep the
// length within 125.
Bytes Frame(int code, const std::string &reason, unsigned char first = 0x88)
{
	Bytes b = {first, static_cast<unsigned char>(2 + reason.size()), static_cast<unsigned char>(code >> 8),
		   static_cast<unsigned char>(code & 0xFF)};
	for (char c : reason)
		b.push_back(static_cast<unsigned char>(c));
	return b;
}

Bytes Cat(Bytes a, const Bytes &b)
{
	for (unsigned char c : b)
		a.push_back(c);
	return a;
}

TEST(WebSocketCloseFrame, FindsTheFrameAtTheEnd)
{
	const Bytes text = {0x81, 0x05, 'h', 'e', 'l', 'l', 'o'};
	// 123 reason bytes plus the 2-byte code make 125, the largest payload a control frame may
	// carry.
	const std::string longest(123, 'r');
	// In "masked" the length byte 0x83 has the mask bit set, and in "cut short" 0x05 promises more
	// bytes than follow; both must be rejected.
	struct Case {
		const char *name;
		Bytes bytes;
		bool found;
		int code;
		std::string reason;
	} cases[] = {
	    {"alone", Frame(401, "closed by test"), true, 401, "closed by test"},
	    {"after a text frame", Cat(text, Frame(401, "x")), true, 401, "x"},
	    {"no reason", Frame(401, ""), true, 401, ""},
	    {"longest reason", Frame(999, longest), true, 999, longest},
	    {"UTF-8 reason", Frame(4000, "gr\xC3\xBC\xC3\x9F"), true, 4000, "gr\xC3\xBC\xC3\x9F"},
	    // A reason that itself looks like a close frame at its end.
	    {"frame inside the reason", Frame(401, std::string("ab\xE2\x88\x88\x02zz", 7)), true, 401,
	     std::string("ab\xE2\x88\x88\x02zz", 7)},
	    {"empty", {}, false, 0, ""},
	    {"no status", {0x88, 0x00}, false, 0, ""},
	    {"one byte payload", {0x88, 0x01, 0x03}, false, 0, ""},
	    {"masked", Bytes{0x88, 0x83, 0x01, 0x91, 'x'}, false, 0, ""},
	    {"not a close frame", Frame(401, "x", 0x81), false, 0, ""},
	    {"not final", Frame(401, "x", 0x08), false, 0, ""},
	    {"bytes after the frame", Cat(Frame(401, "x"), {0x00}), false, 0, ""},
	    {"cut short", Bytes{0x88, 0x05, 0x01, 0x91, 'x'}, false, 0, ""},
	    {"reason not UTF-8", Frame(401, "\xFF\xFE"), false, 0, ""},
	    {"reason with a surrogate", Frame(401, "\xED\xA0\x80"), false, 0, ""},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.name);
		auto got = platform::FindTrailingCloseFrame(tc.bytes.data(), tc.bytes.size());
		// The ASSERT ends the test at the first mismatch in found, so code and reason are compared
		// only when a frame was both expected and found.
		ASSERT_EQ(got.has_value(), tc.found);
		if (got) {
			EXPECT_EQ(got->code, tc.code);
			EXPECT_EQ(got->reason, tc.reason);
		}
	}
}

TEST(WebSocketCloseFrame, Utf8Validation)
{
	struct Case {
		std::string text;
		bool valid;
	} cases[] = {
	    {"", true},
	    {"plain", true},
	    {"\xC3\xA9", true},
	    {"\xE2\x82\xAC", true},
	    {"\xF0\x9F\x98\x80", true},
	    {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
	    {"\xC0\xAF", false},         // overlong
	    {"\xE0\x80\xAF", false},     // overlong
	    {"\xF0\x80\x80\xAF", false}, // overlong
	    {"\xED\xA0\x80", false},     // surrogate
	    {"\xF4\x90\x80\x80", false}, // above U+10FFFF
	    {"\xF5\x80\x80\x80", false},
	    {"\x80", false},
	    {"\xC3", false}, // cut short
	    {"\xE2\x82", false},
	    {"\xE2\x28\xA1", false},
	};
	for (const auto &tc : cases) {
		// Prints the text escaped to label failures, since most cases are not printable.
		SCOPED_TRACE(testing::PrintToString(tc.text));
		EXPECT_EQ(
		    platform::IsValidUtf8(reinterpret_cast<const unsigned char *>(tc.text.data()), tc.text.size()),
		    tc.valid);
	}
}

} // namespace
