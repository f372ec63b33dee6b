#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/signaling/signaling_bond_types.hpp"

namespace relmux {

constexpr size_t kMaxBondEndpoints = 16;

// Case-insensitive substring test; false for an empty word.
bool ContainsNoCase(const std::string &text, const std::string &word);

// Virtual switches, VPNs, containers and loopback are never advertised.
bool IsVirtualAdapter(const std::string &description, const std::string &friendly_name);

// USB tethering adapters (RNDIS, NCM, Android, USB in the driver name, or USB in the interface name).
bool IsUsbAdapter(const std::string &description, const std::string &friendly_name);

// 10/8, 172.16/12 and 192.168/16.
bool IsPrivateIpv4(const uint8_t *addr4);

// 2000::/3 except Teredo (2001:0000::/32).
bool IsGlobalIpv6(const uint8_t *addr6);

// usb_udp 0, usb_adb_tcp 1, lan_udp 2, wan_ipv4 3, anything else 4.
int EndpointPriority(const std::string &kind);

// Stable sort by priority, then keep the first 16.
void OrderBondEndpoints(std::vector<BondEndpoint> &endpoints);

// The auth_token text: two lower-case hex digits per byte, high nibble first.
std::string HexLower(const uint8_t *data, size_t len);

} // namespace relmux
