norvane_add_test(platform_websocket_close_frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_websocket_close_frame.cpp
	LIBS norvane_platform LABELS platform)

if(NORVANE_FUZZ)
	add_executable(websocket_close_frame_fuzzer ${CMAKE_CURRENT_LIST_DIR}/fuzz_websocket_close_frame.cpp
		${PROJECT_SOURCE_DIR}/platform/websocket_close_frame.cpp)
	target_include_directories(websocket_close_frame_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/platform/include)
	target_compile_options(websocket_close_frame_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
	target_link_options(websocket_close_frame_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
