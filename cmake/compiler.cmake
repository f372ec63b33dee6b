# Warnings as obs-studio builds its plug-ins on Linux.
add_compile_options(-Wall -Wextra -Wvla -Wswitch -Wformat -Wformat-security -Wunused-parameter -Wno-unused-function
	-Wno-missing-field-initializers -fno-strict-aliasing)

# GCC 12 reports false maybe-uninitialized warnings inside libstdc++ once sanitizers instrument it.
if(NOT NORVANE_SANITIZE STREQUAL "")
	add_compile_options(-Wno-maybe-uninitialized)
endif()

# Sanitizer trees are built only to run the tests: -O1 is what the sanitizers recommend and compiles
# in a fraction of -O2's time, and -g1 keeps the file and line numbers their reports need.
if(NOT NORVANE_SANITIZE STREQUAL "")
	set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
	set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()

if(NORVANE_SANITIZE STREQUAL "address")
	add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
	add_link_options(-fsanitize=address,undefined)
elseif(NORVANE_SANITIZE STREQUAL "thread")
	add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
	add_link_options(-fsanitize=thread)
elseif(NOT NORVANE_SANITIZE STREQUAL "")
	message(FATAL_ERROR "NORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Which tests a tree builds: the target norvane_selected_tests builds the tests that carry the
# label NORVANE_TEST_ONLY (when set) and none of the labels in NORVANE_TEST_SKIP, so a sanitizer
# tree compiles only what it runs (scripts/test.sh).
set(NORVANE_TEST_ONLY "" CACHE STRING "Label a test needs to be among the selected tests (empty: any)")
set(NORVANE_TEST_SKIP "" CACHE STRING "Labels that leave a test out of the selected tests")
add_custom_target(norvane_selected_tests)
function(norvane_select_test target)
	if(NORVANE_TEST_ONLY AND NOT NORVANE_TEST_ONLY IN_LIST ARGN)
		return()
	endif()
	foreach(_skip ${NORVANE_TEST_SKIP})
		if(_skip IN_LIST ARGN)
			return()
		endif()
	endforeach()
	add_dependencies(norvane_selected_tests ${target})
endfunction()

# Register a GoogleTest executable with CTest. Tests share one label per area so CI can pick them.
function(norvane_add_test name)
	cmake_parse_arguments(T "NETNS;NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
	add_executable(${name} ${T_SOURCES})
	target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
	if(NOT T_NO_MAIN)
		target_link_libraries(${name} PRIVATE GTest::gtest_main)
	endif()
	# NETNS: the test runs in a private network namespace with only loopback up.
	if(T_NETNS)
		add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh $<TARGET_FILE:${name}> ${T_ARGS})
	else()
		add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
	endif()
	if(NOT T_TIMEOUT)
		set(T_TIMEOUT 300)
	endif()
	set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
		ENVIRONMENT "NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};NORVANE_BINARY_DIR=${PROJECT_BINARY_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp")
	norvane_select_test(${name} ${T_LABELS})
endfunction()
