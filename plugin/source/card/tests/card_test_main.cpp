// Runs the card tests inside a QGuiApplication (fonts need one), or, with --without-gui-app,
// only the tests of a process that has none.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstring>
#include <memory>

int main(int argc, char **argv)
{
	bool without_app = false;
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--without-gui-app") == 0) {
			without_app = true;
		}
	}
	testing::InitGoogleTest(&argc, argv);
	std::unique_ptr<QGuiApplication> app;
	if (without_app) {
		testing::GTEST_FLAG(filter) = "WithoutGuiApp.*";
	} else {
		if (testing::GTEST_FLAG(filter) == "*") {
			testing::GTEST_FLAG(filter) = "-WithoutGuiApp.*";
		}
		app = std::make_unique<QGuiApplication>(argc, argv);
	}
	return RUN_ALL_TESTS();
}
