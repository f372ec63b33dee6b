# Fuzz target for the SSDP answer and device description handling of the UPnP port mapper, and a
# replay of its seed corpus as an ordinary test.
norvane_add_test(upnp_fuzz_replay_test
	SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_upnp_discovery.cpp ${CMAKE_CURRENT_LIST_DIR}/test_upnp_fuzz_replay.cpp
	LIBS norvane_services LABELS services fuzz TIMEOUT 60)

if(NORVANE_FUZZ)
	if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
		message(FATAL_ERROR "NORVANE_FUZZ needs clang (libFuzzer)")
	endif()
	# The text handling is compiled in with coverage; the library's other parts are not needed.
	add_executable(upnp_discovery_fuzzer ${CMAKE_CURRENT_LIST_DIR}/fuzz_upnp_discovery.cpp
		${PROJECT_SOURCE_DIR}/plugin/services/upnp/upnp_text.cpp)
	target_include_directories(upnp_discovery_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/plugin
		${PROJECT_SOURCE_DIR}/platform/include)
	target_compile_options(upnp_discovery_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
	target_link_options(upnp_discovery_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
