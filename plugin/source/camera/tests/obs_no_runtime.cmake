# A camera source in a headless libobs without the runtime (obs_no_runtime_test.cpp). libobs
# will not start without a display, so the test runs under xvfb-run in its own namespace.
add_executable(obs_no_runtime_test ${CMAKE_CURRENT_LIST_DIR}/obs_no_runtime_test.cpp)
target_link_libraries(obs_no_runtime_test PRIVATE norvane_camera norvane_manager_testlib Threads::Threads)
norvane_select_test(obs_no_runtime_test plugin)
add_test(NAME obs_no_runtime_test COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh xvfb-run -a
	$<TARGET_FILE:obs_no_runtime_test>)
set_tests_properties(obs_no_runtime_test PROPERTIES TIMEOUT 120 LABELS plugin
	ENVIRONMENT "NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};NORVANE_BINARY_DIR=${PROJECT_BINARY_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp")
