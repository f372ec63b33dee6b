norvane_add_test(platform_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_process.cpp
	LIBS norvane_platform LABELS platform)
