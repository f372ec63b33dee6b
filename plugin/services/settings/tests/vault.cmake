norvane_add_test(services_vault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vault.cpp
	LIBS norvane_services LABELS services)

if(NORVANE_FUZZ)
	add_executable(fuzz_vault_parse ${CMAKE_CURRENT_LIST_DIR}/fuzz_vault_parse.cpp)
	target_compile_options(fuzz_vault_parse PRIVATE -fsanitize=fuzzer)
	target_link_libraries(fuzz_vault_parse PRIVATE norvane_services -fsanitize=fuzzer)
endif()
