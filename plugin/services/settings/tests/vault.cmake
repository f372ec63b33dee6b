norvane_add_test(services_vault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vault.cpp
	LIBS norvane_services LABELS services)

if(NORVANE_FUZZ)
	add_executable(fuzz_vault_parse ${CMAKE_CURRENT_LIST_DIR}/fuzz_vault_parse.cpp)
	target_compile_options(fuzz_vault_parse PRIVATE -fsanitize=fuzzer)
	target_link_libraries(fuzz_vault_parse PRIVATE norvane_services -fsanitize=fuzzer)
endif()

# The vault against a keyring that is there, absent, failing or slow (and the service manager's
# start against it): a private session bus with a stand-in Secret Service (python3-dbus,
# python3-gi).
norvane_add_test(services_vault_keyring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vault_keyring.cpp
	LIBS norvane_services LABELS services)
target_compile_definitions(services_vault_keyring_test PRIVATE
	NORVANE_SOURCE_DIR_FOR_TESTS="${PROJECT_SOURCE_DIR}")
