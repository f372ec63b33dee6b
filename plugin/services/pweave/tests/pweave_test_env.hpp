#pragma once

// Shared set-up of the receiver tests: they run inside their own network namespace (see
// pweave.cmake), with veth interfaces standing in for the machine's adapters, coturn on
// loopback as the STUN server and a fake adb first on PATH.

#include "pweave_phone.hpp"
#include "test_env.hpp"

#include "services/pweave/pweave_receiver.hpp"
#include "services/pweave/pweave_stun.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace pweave_test {

struct Net {
	std::unique_ptr<pweave_phone::StunServerProcess> stun;
	std::unique_ptr<pweave_phone::FakeAdb> adb;
};

// The one environment of a test binary; created by InstallEnvironment.
Net &TheNet();

// Registers a gtest environment that builds the network: "usb0" 10.200.1.1 (a USB tethering
// adapter by name), "wlan0" 10.200.2.1 plus a public, a link-local, a global IPv6 and a Teredo
// address, and "docker9" 10.200.9.1 (virtual, never used).
void InstallEnvironment();

// Start, then wait until the fake adb has run: until the child has replaced itself with adb it
// shares our descriptors, so sockets closed meanwhile would keep their ports for a moment.
bool StartSettled(relmux::PWeaveReceiver &rx, uint16_t port_min, uint16_t port_max);

inline const relmux::BondEndpoint *FindEndpoint(const relmux::BondConfig &c, const std::string &kind)
{
	for (const auto &e : c.endpoints) {
		if (e.kind == kind)
			return &e;
	}
	return nullptr;
}

inline pweave_phone::Phone PhoneFor(const relmux::BondConfig &c)
{
	return pweave_phone::Phone(c.session_id, pweave_phone::TokenFromHex(c.auth_token));
}

} // namespace pweave_test
