norvane_add_test(services_signaling_messages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_messages.cpp
	LIBS norvane_services LABELS services)
norvane_add_test(services_signaling_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_dispatch.cpp
	LIBS norvane_services LABELS services tsan)
norvane_add_test(services_signaling_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_registry.cpp
	LIBS norvane_services LABELS services tsan)

# Fuzz targets of the dispatcher and of the message builders, replayed over their seed corpora in
# every build; libFuzzer builds of the same targets under NORVANE_FUZZ (clang), e.g.
#   fuzz_signal_dispatch -dict=signaling_fuzz/signal_dispatch.dict CORPUS_DIR
set(_signaling_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/signaling_fuzz)
foreach(_target signal_dispatch signaling_messages)
	if(_target STREQUAL "signal_dispatch")
		set(_corpus ${_signaling_fuzz_dir}/dispatch_corpus)
	else()
		set(_corpus ${_signaling_fuzz_dir}/messages_corpus)
	endif()
	norvane_add_test(services_${_target}_fuzz_replay NO_MAIN
		SOURCES ${_signaling_fuzz_dir}/fuzz_${_target}.cpp ${_signaling_fuzz_dir}/corpus_main.cpp
		LIBS norvane_services LABELS services ARGS ${_corpus})
	if(NORVANE_FUZZ)
		add_executable(fuzz_${_target} ${_signaling_fuzz_dir}/fuzz_${_target}.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/signal_dispatch.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/signaling_messages.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/source_registry.cpp)
		target_include_directories(fuzz_${_target} PRIVATE ${PROJECT_SOURCE_DIR}/plugin)
		target_link_libraries(fuzz_${_target} PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
		target_compile_options(fuzz_${_target} PRIVATE -fsanitize=fuzzer,address,undefined)
		target_link_options(fuzz_${_target} PRIVATE -fsanitize=fuzzer,address,undefined)
	endif()
endforeach()
