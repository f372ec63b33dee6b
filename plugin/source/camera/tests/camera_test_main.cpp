#include "fake_runtime_table.hpp"
#include "manager_support.hpp"
#include "runtime_binding.hpp"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	// Environment first, while this is the only thread.
	norvane_test::PrepareProcess();
	auto &fake = camera_test::FakeRuntime::Get();
	relmux::SetRuntimeForTesting(fake.Table(), fake.Handle());
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
