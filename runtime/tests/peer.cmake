#Tests of the receive - only peer reach into the runtime's classes (to install counting sinks),
#so they build the runtime 's sources into a static library with the shared library' s settings.
file(GLOB _peer_runtime_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/runtime/src/*.cpp)
add_library(norvane_peer_testlib STATIC ${_peer_runtime_sources})
target_include_directories(norvane_peer_testlib PUBLIC ${PROJECT_SOURCE_DIR}/runtime/include
	${PROJECT_SOURCE_DIR}/runtime/src
	$<TARGET_PROPERTY:norvane_cam_webrtc,INCLUDE_DIRECTORIES>)
target_compile_definitions(norvane_peer_testlib PUBLIC
	$<TARGET_PROPERTY:norvane_cam_webrtc,COMPILE_DEFINITIONS>)
target_link_libraries(norvane_peer_testlib PUBLIC $<TARGET_PROPERTY:norvane_cam_webrtc,LINK_LIBRARIES>)

norvane_add_test(peer_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_peer_unit.cpp
	LIBS norvane_peer_testlib LABELS runtime)

# Every test that gathers ICE candidates runs in its own network namespace.
norvane_add_test(peer_loopback_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_peer_loopback.cpp
	${CMAKE_CURRENT_LIST_DIR}/webrtc_sender.cpp
	LIBS norvane_peer_testlib LABELS runtime NETNS TIMEOUT 300)

# Chromium as the phone (tests/phone, playwright-core from tests/package.json).
norvane_add_test(peer_chromium_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_peer_chromium.cpp
	${CMAKE_CURRENT_LIST_DIR}/phone_process.cpp
	LIBS norvane_peer_testlib LABELS runtime NETNS TIMEOUT 600)

# Figures only, never run by CTest.
add_executable(peer_chromium_bench ${CMAKE_CURRENT_LIST_DIR}/bench_peer_chromium.cpp
	${CMAKE_CURRENT_LIST_DIR}/phone_process.cpp)
target_link_libraries(peer_chromium_bench PRIVATE norvane_peer_testlib)

# GLib's internal frames carry no frame pointers: full unwinding lets the narrow suppressions match.
foreach(_peer_test peer_loopback_test peer_chromium_test)
	set_property(TEST ${_peer_test} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
endforeach()

# Two Chromiums at once starve each other's fake devices on a busy machine.
set_tests_properties(peer_chromium_test PROPERTIES RESOURCE_LOCK chromium)
