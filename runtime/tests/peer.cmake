# Chromium as the phone (tests/phone, playwright-core from tests/package.json).
norvane_add_test(peer_chromium_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_peer_chromium.cpp
	LIBS norvane_phone_testlib LABELS runtime NETNS TIMEOUT 600)
set_property(TEST peer_chromium_test APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")

# Figures only, never run by CTest.
add_executable(peer_chromium_bench ${CMAKE_CURRENT_LIST_DIR}/bench_peer_chromium.cpp)
target_link_libraries(peer_chromium_bench PRIVATE norvane_phone_testlib)

# Two Chromiums at once starve each other's fake devices on a busy machine; Chromium's encoder
# and the receiver claim two cores for ctest's scheduling.
set_tests_properties(peer_chromium_test PROPERTIES RESOURCE_LOCK chromium PROCESSORS 2)

# Figures only: the peer and Chromium's own receiver, one after the other, on the same sender.
add_executable(side_by_side_bench ${CMAKE_CURRENT_LIST_DIR}/bench_side_by_side.cpp)
target_link_libraries(side_by_side_bench PRIVATE norvane_phone_testlib)
