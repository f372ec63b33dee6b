/*
 * Builds the interface list from getifaddrs, which yields one entry per address. Entries with the
 * same name are folded into one NetInterface, and each interface's driver is named from its sysfs
 * device link.
 */
#include "platform/net_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

std::string NetInterfaceDriver(const std::string &sys_class_net, const std::string &ifname)
{
	std::error_code ec;
	auto target =
	    std::filesystem::read_symlink(std::filesystem::path(sys_class_net) / ifname / "device" / "driver", ec);
	if (ec || target.filename().empty())
		return ifname;
	return target.filename().string();
}

bool ListNetInterfaces(std::vector<NetInterface> &out)
{
	out.clear();
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return false;

	// Flags and driver are taken from the first entry seen for each name.
	auto find_or_add = [&out](const ifaddrs *ifa) -> NetInterface & {
		for (auto &nif : out) {
			if (nif.friendly_name == ifa->ifa_name)
				return nif;
		}
		NetInterface nif;
		nif.friendly_name = ifa->ifa_name;
		nif.description = NetInterfaceDriver("/sys/class/net", nif.friendly_name);
		nif.up = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
		nif.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
		out.push_back(std::move(nif));
		return out.back();
	};

	for (const ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
		if (!ifa->ifa_name)
			continue;
		// The reference is used only within this iteration, since a later push_back may move the
		// elements.
		NetInterface &nif = find_or_add(ifa);
		// The interface is recorded before its address is checked, so one without any IPv4 or IPv6
		// address still appears, with an empty address list.
		if (!ifa->ifa_addr)
			continue;
		NetInterfaceAddress addr;
		char text[INET6_ADDRSTRLEN] = {};
		if (ifa->ifa_addr->sa_family == AF_INET) {
			const auto *sin = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
			addr.family = AF_INET;
			std::memcpy(addr.bytes, &sin->sin_addr, 4);
			inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
		} else if (ifa->ifa_addr->sa_family == AF_INET6) {
			const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr);
			addr.family = AF_INET6;
			std::memcpy(addr.bytes, &sin6->sin6_addr, 16);
			inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
		} else {
			continue;
		}
		addr.text = text;
		nif.addresses.push_back(std::move(addr));
	}
	freeifaddrs(list);
	return true;
}

} // namespace platform
