/*
 * Classifies network adapters and addresses by substring and prefix rules, and orders candidate
 * bond endpoints by kind. OrderBondEndpoints ranks the endpoints through EndpointPriority and then
 * trims the list. HexLower turns bytes into text.
 */
#include "services/pweave/pweave_endpoints.hpp"

#include <algorithm>
#include <cctype>

namespace relmux {

namespace {

std::string Lower(const std::string &s)
{
	std::string out(s);
	for (auto &c : out)
		c = char(std::tolower(static_cast<unsigned char>(c)));
	return out;
}

} // namespace

// Lower-casing is byte by byte, so only ASCII letters match regardless of case.
bool ContainsNoCase(const std::string &text, const std::string &word)
{
	if (word.empty())
		return false;
	return Lower(text).find(Lower(word)) != std::string::npos;
}

bool IsVirtualAdapter(const std::string &description, const std::string &friendly_name)
{
	static const char *const kWords[] = {"vethernet", "hyper-v",   "wsl",      "vmware",  "virtualbox",
					     "docker",    "tailscale", "zerotier", "loopback"};
	for (const char *word : kWords) {
		if (ContainsNoCase(description, word) || ContainsNoCase(friendly_name, word))
			return true;
	}
	return false;
}

bool IsUsbAdapter(const std::string &description, const std::string &friendly_name)
{
	// These are substrings, not whole words: "ncm" or "usb" anywhere in the text counts.
	return ContainsNoCase(description, "rndis") || ContainsNoCase(description, "ncm") ||
	       ContainsNoCase(description, "android") || ContainsNoCase(description, "usb") ||
	       ContainsNoCase(friendly_name, "usb");
}

bool IsPrivateIpv4(const uint8_t *a)
{
	return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool IsGlobalIpv6(const uint8_t *a)
{
	// The top three bits being 001 selects 2000::/3. The next check excludes 2001:0000::/32 by its
	// first four bytes.
	if ((a[0] & 0xE0) != 0x20)
		return false;
	return !(a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0);
}

int EndpointPriority(const std::string &kind)
{
	if (kind == "usb_udp")
		return 0;
	if (kind == "usb_adb_tcp")
		return 1;
	if (kind == "lan_udp")
		return 2;
	if (kind == "wan_ipv4")
		return 3;
	return 4;
}

void OrderBondEndpoints(std::vector<BondEndpoint> &endpoints)
{
	// A stable sort keeps the caller's order among equal priorities, so trimming drops the
	// last-listed endpoints of the lowest priority.
	std::stable_sort(endpoints.begin(), endpoints.end(), [](const BondEndpoint &a, const BondEndpoint &b) {
		return EndpointPriority(a.kind) < EndpointPriority(b.kind);
	});
	if (endpoints.size() > kMaxBondEndpoints)
		endpoints.resize(kMaxBondEndpoints);
}

std::string HexLower(const uint8_t *data, size_t len)
{
	static const char kDigits[] = "0123456789abcdef";
	std::string out;
	out.reserve(len * 2);
	for (size_t i = 0; i < len; ++i) {
		out.push_back(kDigits[data[i] >> 4]);
		out.push_back(kDigits[data[i] & 0x0F]);
	}
	return out;
}

} // namespace relmux
