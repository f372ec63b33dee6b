norvane_add_test(services_signaling_messages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_messages.cpp
	LIBS norvane_services LABELS services)
norvane_add_test(services_signaling_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_dispatch.cpp
	LIBS norvane_services LABELS services tsan)
norvane_add_test(services_signaling_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_registry.cpp
	LIBS norvane_services LABELS services tsan)

# The dispatcher's fuzz target, replayed over its seed corpus in every build; a libFuzzer build of
# the same target under NORVANE_FUZZ (clang):
#   build-fuzz/plugin/services/tests/fuzz_signal_dispatch -dict=.../signal_dispatch.dict CORPUS_DIR
set(_signaling_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/signaling_fuzz)
norvane_add_test(services_signaling_fuzz_replay NO_MAIN
	SOURCES ${_signaling_fuzz_dir}/fuzz_signal_dispatch.cpp ${_signaling_fuzz_dir}/corpus_main.cpp
	LIBS norvane_services LABELS services ARGS ${_signaling_fuzz_dir}/corpus)
if(NORVANE_FUZZ)
	add_executable(fuzz_signal_dispatch ${_signaling_fuzz_dir}/fuzz_signal_dispatch.cpp
		${PROJECT_SOURCE_DIR}/plugin/services/signal_dispatch.cpp ${PROJECT_SOURCE_DIR}/plugin/services/source_registry.cpp)
	target_include_directories(fuzz_signal_dispatch PRIVATE ${PROJECT_SOURCE_DIR}/plugin)
	target_link_libraries(fuzz_signal_dispatch PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
	target_compile_options(fuzz_signal_dispatch PRIVATE -fsanitize=fuzzer,address,undefined)
	target_link_options(fuzz_signal_dispatch PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
