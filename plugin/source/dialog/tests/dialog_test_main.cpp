// The dialog tests run inside a QApplication, with the environment of the manager tests (vault,
// key file and browser stand-in in a scratch folder) prepared while this is the only thread.
#include "manager_support.hpp"

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char **argv)
{
	norvane_test::PrepareProcess();
	testing::InitGoogleTest(&argc, argv);
	QApplication app(argc, argv);
	return RUN_ALL_TESTS();
}
