// The adapter list inside a network namespace of the test's own, with a veth pair made for it.
#include "platform/net_interfaces.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Runs the command through the shell; it is true only for exit status 0, so a missing ip tool or a
// lack of privilege fails the ASSERT around it.
bool Shell(const std::string &cmd)
{
	return std::system(cmd.c_str()) == 0;
}

// Returns a pointer into list, valid only while list lives unchanged; nullptr when no entry has
// that friendly name.
const platform::NetInterface *Find(const std::vector<platform::NetInterface> &list, const std::string &name)
{
	for (const auto &nif : list) {
		if (nif.friendly_name == name)
			return &nif;
	}
	return nullptr;
}

TEST(NetInterfaces, ListsStateAndAddressesInOrder)
{
	// The two IPv4 addresses are added in this order and must come back in it; nodad skips
	// duplicate address detection, so the IPv6 address is listed at once.
	ASSERT_TRUE(Shell("ip link add usbt0 type veth peer name usbt0p && ip addr add 10.9.0.1/24 dev usbt0 && "
			  "ip addr add 10.9.1.1/24 dev usbt0 && ip addr add 2001:db8::5/64 dev usbt0 nodad && "
			  "ip link set usbt0p up && ip link set usbt0 up"));
	// A pair whose far end is down has no carrier: up but not running.
	ASSERT_TRUE(Shell("ip link add nocarrier0 type veth peer name nocarrier0p && ip link set nocarrier0 up"));

	std::vector<platform::NetInterface> list;
	ASSERT_TRUE(platform::ListNetInterfaces(list));
	const auto *lo = Find(list, "lo");
	ASSERT_NE(lo, nullptr);
	EXPECT_TRUE(lo->loopback);
	EXPECT_TRUE(lo->up);

	const auto *usb = Find(list, "usbt0");
	ASSERT_NE(usb, nullptr);
	EXPECT_TRUE(usb->up);
	EXPECT_FALSE(usb->loopback);
	// A veth has no device behind it: the interface name stands in for the driver.
	EXPECT_EQ(usb->description, "usbt0");
	std::vector<std::string> texts;
	for (const auto &a : usb->addresses)
		texts.push_back(a.text);
	// Only the IPv4 order is checked by index, and the IPv6 address may sit anywhere, so extra
	// addresses such as a link-local one do not break the test.
	ASSERT_GE(texts.size(), 3u);
	EXPECT_EQ(texts[0], "10.9.0.1");
	EXPECT_EQ(texts[1], "10.9.1.1");
	EXPECT_EQ(usb->addresses[0].family, AF_INET);
	EXPECT_EQ(usb->addresses[0].bytes[0], 10);
	EXPECT_NE(std::find(texts.begin(), texts.end(), "2001:db8::5"), texts.end());

	const auto *down = Find(list, "nocarrier0");
	ASSERT_NE(down, nullptr);
	EXPECT_FALSE(down->up);
	// Runs only if no ASSERT above stopped the test; deleting one end of a veth pair removes its
	// peer too.
	Shell("ip link del usbt0; ip link del nocarrier0");
}

TEST(NetInterfaces, DriverNameFromSysfs)
{
	// The pid in the name keeps concurrent runs apart.
	fs::path root = fs::temp_directory_path() / ("norvane-sysfs-" + std::to_string(getpid()));
	fs::create_directories(root / "bus/usb/drivers/rndis_host");
	fs::create_directories(root / "class/net/usb0/device");
	// The relative link resolves from class/net/usb0/device up to root, and the expected driver is
	// the last component of its target, rndis_host.
	fs::create_directory_symlink("../../../../bus/usb/drivers/rndis_host", root / "class/net/usb0/device/driver");
	fs::create_directories(root / "class/net/veth0");
	EXPECT_EQ(platform::NetInterfaceDriver((root / "class/net").string(), "usb0"), "rndis_host");
	// Without a device/driver link, the expected result is the interface name itself, both for an
	// existing directory and for an absent one.
	EXPECT_EQ(platform::NetInterfaceDriver((root / "class/net").string(), "veth0"), "veth0");
	EXPECT_EQ(platform::NetInterfaceDriver((root / "class/net").string(), "missing"), "missing");
	fs::remove_all(root);
}

} // namespace
