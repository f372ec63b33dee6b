# Figures, not tests: decode and delivery cost, latency per jitter preset, allocations per frame.
add_executable(media_bench ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp)
target_link_libraries(media_bench PRIVATE norvane_media_testlib)
target_compile_definitions(media_bench PRIVATE NORVANE_MEDIA_FIXTURES="${NORVANE_MEDIA_FIXTURES}")
add_dependencies(media_bench norvane_media_fixtures)

# Figures only: memory over 50 sessions paired, streamed and destroyed in one process.
add_executable(peer_cycles_bench ${CMAKE_CURRENT_LIST_DIR}/bench_peer_cycles.cpp)
target_link_libraries(peer_cycles_bench PRIVATE norvane_sender_testlib GTest::gtest)

# The whole receive road through the C interface, against a webrtcbin sender in the process.
norvane_add_test(media_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_peer_test.cpp
	LIBS norvane_sender_testlib LABELS runtime NETNS TIMEOUT 120)

# Chromium as the phone (the peer tests' harness under tests/phone): 1280x720 H.264 and Opus with
# the fake devices' beep, decoded and delivered through the C interface.
norvane_add_test(media_chromium_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_chromium_test.cpp
	LIBS norvane_phone_testlib LABELS runtime NETNS TIMEOUT 300)

# GLib's stripped frames cut the sanitizer's fast stack short; the full unwinder reaches the
# load-time frame that the leak suppressions name.
foreach(_t media_peer_test media_chromium_test)
	set_property(TEST ${_t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
endforeach()
set_tests_properties(media_chromium_test PROPERTIES RESOURCE_LOCK chromium PROCESSORS 2)

# A sender that marks its frames and sound: whole frames and sound with picture at every preset.
norvane_add_test(media_marked_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_marked_test.cpp
	LIBS norvane_sender_testlib LABELS runtime NETNS TIMEOUT 300)
set_property(TEST media_marked_test APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
# It measures sound against picture to 10 ms: other tests starving the sender's encoder and the
# decoding thread would measure the machine, not the receiver.
set_tests_properties(media_marked_test PROPERTIES RUN_SERIAL TRUE)
