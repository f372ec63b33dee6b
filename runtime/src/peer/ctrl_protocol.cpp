/*
 * Answers the runtime's own pings on the control data channel. A text message naming "ctrl_ping"
 * has its integer seq and t_send_ms found by plain string search. These are echoed back in a
 * fixed-format pong that adds the receiver's jitter buffer delay.
 */
#include "peer/ctrl_protocol.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace relmux {

bool IsControlChannelLabel(const char *label)
{
	return label && (std::strcmp(label, "norvane-cam-ctrl") == 0 || std::strcmp(label, "relmux-ctrl") == 0);
}

bool ExtractJsonInt(const std::string &text, const char *key, int64_t *value)
{
	// The first quoted occurrence of the key anywhere in the text wins, and everything up to the
	// next colon is skipped. For {"seq": 42} the scan lands on 42, and a leading sign is accepted.
	const std::string needle = std::string("\"") + key + "\"";
	size_t pos = text.find(needle);
	if (pos == std::string::npos)
		return false;
	pos += needle.size();
	if (pos >= text.size())
		return false;
	pos = text.find(':', pos);
	if (pos == std::string::npos)
		return false;
	++pos;
	if (pos >= text.size())
		return false;
	while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
		++pos;
	if (pos >= text.size())
		return false;
	const char *start = text.c_str() + pos;
	char *end = nullptr;
	long long v = std::strtoll(start, &end, 10);
	if (end == start)
		return false;
	*value = v;
	return true;
}

bool ParseCtrlPing(const uint8_t *data, size_t len, bool binary, int64_t *seq, int64_t *t_send_ms)
{
	// Eleven bytes is the length of the quoted "ctrl_ping" alone, so shorter text cannot match,
	// and binary frames are never pings.
	if (binary || !data || len < 11)
		return false;
	const std::string text(reinterpret_cast<const char *>(data), len);
	if (text.find("\"ctrl_ping\"") == std::string::npos)
		return false;
	return ExtractJsonInt(text, "seq", seq) && ExtractJsonInt(text, "t_send_ms", t_send_ms);
}

std::string FormatCtrlPong(int64_t seq, int64_t t_send_ms, double jitter_buffer_ms)
{
	char buf[256];
	int n =
	    std::snprintf(buf, sizeof(buf),
			  "{\"type\":\"ctrl_pong\",\"seq\":%lld,\"t_send_ms\":%lld,\"receiver_jitter_buffer_ms\":%.2f}",
			  static_cast<long long>(seq), static_cast<long long>(t_send_ms), jitter_buffer_ms);
	// snprintf reports the full length it wanted, so a value above 255 means the text was cut, and
	// nothing is sent.
	if (n <= 0 || n > 255)
		return {};
	return std::string(buf, static_cast<size_t>(n));
}

} // namespace relmux
