# Control-plane and phone-signaling stand-ins (Python on Debian's interpreter) and the C++ helper
# that starts the control plane for a test and steers it.
add_library(norvane_control_plane_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/control_plane/fixture_client.cpp)
target_include_directories(norvane_control_plane_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/control_plane)
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(norvane_control_plane_fixture PUBLIC nlohmann_json::nlohmann_json Threads::Threads)

add_test(NAME control_plane_selftest COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/control_plane/selftest.py)
set_tests_properties(control_plane_selftest PROPERTIES TIMEOUT 120 LABELS "tests;services")
