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
		LIBS norvane_services LABELS services fuzz ARGS ${_corpus})
	if(NORVANE_FUZZ)
		add_executable(fuzz_${_target} ${_signaling_fuzz_dir}/fuzz_${_target}.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/signaling/signal_dispatch.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/signaling/signaling_messages.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/signaling/source_registry.cpp)
		target_include_directories(fuzz_${_target} PRIVATE ${PROJECT_SOURCE_DIR}/plugin)
		target_link_libraries(fuzz_${_target} PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
		target_compile_options(fuzz_${_target} PRIVATE -fsanitize=fuzzer,address,undefined)
		target_link_options(fuzz_${_target} PRIVATE -fsanitize=fuzzer,address,undefined)
	endif()
endforeach()

# The registry and messages inside the service manager, against the control-plane stand-in. Each
# is its own process (the manager is a process-wide singleton) in a private network namespace.
foreach(_group control_plane stress)
	set(_labels services)
	set(_timeout 300)
	if(_group STREQUAL "stress")
		list(APPEND _labels tsan)
		set(_timeout 600)
	endif()
	norvane_add_test(services_signaling_${_group}_test NETNS NO_MAIN TIMEOUT ${_timeout}
		SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_${_group}.cpp
		LIBS norvane_manager_testlib norvane_manager_test_main LABELS ${_labels})
	target_compile_definitions(services_signaling_${_group}_test PRIVATE
		NORVANE_TEST_AUTH_ORIGIN="${NORVANE_AUTH_ORIGIN}")
endforeach()
