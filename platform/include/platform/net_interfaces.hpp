#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One unicast address of an interface: family AF_INET (4 bytes used) or AF_INET6 (16 bytes).
struct NetInterfaceAddress {
	int family = 0;
	uint8_t bytes[16] = {};
	std::string text;
};

// One network interface as the adapter list reports it.
struct NetInterface {
	std::string friendly_name; // the interface name (usb0, enx..., wlan0)
	std::string description;   // the kernel driver's name, or the interface name when it has none
	bool up = false;           // IFF_UP and IFF_RUNNING
	bool loopback = false;     // IFF_LOOPBACK
	std::vector<NetInterfaceAddress> addresses;
};

// Interfaces in the order the kernel lists them, each with its IPv4 then IPv6 addresses in list
// order. Returns false (and an empty list) when the list cannot be read.
bool ListNetInterfaces(std::vector<NetInterface> &out);

// Driver name of an interface under the given sysfs class folder (normally /sys/class/net).
std::string NetInterfaceDriver(const std::string &sys_class_net, const std::string &ifname);

} // namespace platform
