norvane_add_test(platform_websocket_transport_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_websocket_transport.cpp
	LIBS norvane_platform Boost::headers LABELS platform tsan TIMEOUT 180)
# The test's own server is on Asio too, whose thread fences GCC warns about under ThreadSanitizer.
if(NORVANE_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
	target_compile_options(platform_websocket_transport_test PRIVATE -Wno-tsan)
endif()
