# The service-manager harness (control-plane stand-in, browser stand-in, vault paths), compiled once
# for every test that drives the real manager: these tests, the dialog's and the camera source's.
add_library(norvane_manager_testlib STATIC ${CMAKE_CURRENT_LIST_DIR}/manager_support.cpp)
target_include_directories(norvane_manager_testlib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(norvane_manager_testlib PUBLIC norvane_services norvane_control_plane_fixture GTest::gtest)
target_compile_definitions(norvane_manager_testlib PRIVATE NORVANE_TEST_AUTH_ORIGIN="${NORVANE_AUTH_ORIGIN}")

# The main() those tests share.
add_library(norvane_manager_test_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/manager_test_main.cpp)
target_link_libraries(norvane_manager_test_main PRIVATE norvane_manager_testlib)
