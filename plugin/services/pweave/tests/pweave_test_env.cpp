/*
 * Builds the shared network once per test binary. SetUp brings loopback up, creates three veth
 * adapters with their addresses, starts a STUN server, points the receiver at it and installs a
 * fake adb. TearDown stops both and deletes the links. g_net holds these for TheNet and
 * StartSettled.
 */
#include "pweave_test_env.hpp"

namespace pweave_test {

namespace {

Net g_net;

class NetEnvironment : public ::testing::Environment {
public:
	void SetUp() override
	{
		using pweave_phone::AddVeth;
		ASSERT_TRUE(pweave_phone::Run("ip link set lo up"));
		ASSERT_TRUE(AddVeth("usb0", {"10.200.1.1/24"}));
		ASSERT_TRUE(AddVeth("wlan0", {"10.200.2.1/24", "203.0.113.9/24", "169.254.7.7/16", "2001:db8:1::1/64",
					      "2001:0:1::1/64"}));
		ASSERT_TRUE(AddVeth("docker9", {"10.200.9.1/24", "2001:db8:9::1/64"}));
		g_net.stun = std::make_unique<pweave_phone::StunServerProcess>();
		ASSERT_TRUE(g_net.stun->Start()) << "turnserver did not answer STUN";
		relmux::SetPWeaveStunServer({"127.0.0.1", g_net.stun->port()});
		g_net.adb = std::make_unique<pweave_phone::FakeAdb>();
	}
	void TearDown() override
	{
		g_net.stun.reset();
		g_net.adb.reset();
		pweave_phone::Run(
		    "ip link del usb0 2>/dev/null; ip link del wlan0 2>/dev/null; ip link del docker9 2>/dev/null");
	}
};

} // namespace

Net &TheNet()
{
	return g_net;
}

bool StartSettled(relmux::PWeaveReceiver &rx, uint16_t port_min, uint16_t port_max)
{
	// Counting adb's lines first means the wait below needs one new adb run by this Start, within
	// 10 s, before the test may go on.
	size_t before = g_net.adb->Lines().size();
	bool relay = rx.Start(port_min, port_max, false);
	return g_net.adb->WaitForLines(before + 1, 10000) && relay;
}

void InstallEnvironment()
{
	::testing::AddGlobalTestEnvironment(new NetEnvironment);
}

} // namespace pweave_test
