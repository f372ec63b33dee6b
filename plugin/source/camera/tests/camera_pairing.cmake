# The camera source against the real service manager and the control-plane stand-in, with an
# in-process stand-in for the runtime. One process per group (the manager is a singleton), in a
# private network namespace.
add_library(norvane_camera_test_support STATIC
	${CMAKE_CURRENT_LIST_DIR}/fake_runtime_table.cpp
	${CMAKE_CURRENT_LIST_DIR}/camera_test_support.cpp
	${CMAKE_CURRENT_LIST_DIR}/camera_test_main.cpp)
target_include_directories(norvane_camera_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(norvane_camera_test_support PUBLIC norvane_camera norvane_manager_testlib)

norvane_add_test(camera_pairing_test NETNS NO_MAIN TIMEOUT 300
	SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_camera_pairing.cpp
	LIBS norvane_camera_test_support LABELS plugin tsan)
norvane_add_test(camera_lifetime_test NETNS NO_MAIN TIMEOUT 600
	SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_camera_lifetime.cpp
	LIBS norvane_camera_test_support LABELS plugin tsan)
