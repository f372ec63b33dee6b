norvane_add_test(services_identifiers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_identifiers.cpp
	LIBS norvane_services LABELS services)

if(NORVANE_FUZZ)
	add_executable(fuzz_url_decode ${CMAKE_CURRENT_LIST_DIR}/fuzz_url_decode.cpp)
	target_compile_options(fuzz_url_decode PRIVATE -fsanitize=fuzzer)
	target_link_libraries(fuzz_url_decode PRIVATE norvane_services -fsanitize=fuzzer)
endif()
