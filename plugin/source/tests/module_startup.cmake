# The module's start-up thread on its own.
norvane_add_test(module_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_module_startup.cpp
	${CMAKE_CURRENT_LIST_DIR}/../module_startup.cpp LIBS norvane_platform LABELS plugin tsan)
target_include_directories(module_startup_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
