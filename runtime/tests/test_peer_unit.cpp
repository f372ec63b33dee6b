/*
 * Checks that relmux::NormalizeRotation maps -90 degrees to 270.
 */
#include "candidate_filter.hpp"
#include "ctrl_protocol.hpp"
#include "peer_settings.hpp"

#include <gtest/gtest.h>

TEST(PeerUnit, Placeholder)
{
	EXPECT_EQ(relmux::NormalizeRotation(-90), 270);
}
