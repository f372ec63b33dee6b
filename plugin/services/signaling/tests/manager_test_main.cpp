#include "manager_support.hpp"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	// Environment first, while this is the only thread.
	norvane_test::PrepareProcess();
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
