# The runtime loader against small stand-in libraries: each is a fake runtime with one flaw.
set(_loader_dir ${CMAKE_CURRENT_LIST_DIR}/..)

function(norvane_fake_runtime name)
	add_library(${name} MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_runtime.c)
	set_target_properties(${name} PROPERTIES PREFIX "")
	target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/include)
	target_compile_definitions(${name} PRIVATE ${ARGN})
endfunction()

norvane_fake_runtime(fake_runtime_good)
norvane_fake_runtime(fake_runtime_v10300 FAKE_ABI_VERSION=0x00010300u)
norvane_fake_runtime(fake_runtime_small FAKE_STRUCT_SIZE=96)
norvane_fake_runtime(fake_runtime_null_table FAKE_NULL_TABLE)
norvane_fake_runtime(fake_runtime_no_export FAKE_NO_EXPORT)
norvane_fake_runtime(fake_runtime_create_fails FAKE_CREATE_FAILS)
norvane_fake_runtime(fake_runtime_create_null FAKE_CREATE_NULL)
# Carries the real library's soname, so a bare-name dlopen finds it once it is resident.
norvane_fake_runtime(fake_runtime_soname)
target_link_options(fake_runtime_soname PRIVATE -Wl,-soname,norvane_cam_webrtc.so)

add_library(norvane_loader_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/loader_probe.cpp ${_loader_dir}/runtime_loader.cpp)
set_target_properties(norvane_loader_probe PROPERTIES PREFIX "")
target_include_directories(norvane_loader_probe PRIVATE ${_loader_dir} ${PROJECT_SOURCE_DIR}/runtime/include)
target_link_libraries(norvane_loader_probe PRIVATE ${CMAKE_DL_LIBS})

norvane_add_test(runtime_loader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_runtime_loader.cpp
	LIBS ${CMAKE_DL_LIBS} LABELS plugin tsan ARGS --gtest_filter=-RealRuntime.*)
target_include_directories(runtime_loader_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/include)
target_compile_definitions(runtime_loader_test PRIVATE
	PROBE_PATH="$<TARGET_FILE:norvane_loader_probe>"
	FAKE_GOOD="$<TARGET_FILE:fake_runtime_good>"
	FAKE_V10300="$<TARGET_FILE:fake_runtime_v10300>"
	FAKE_SMALL="$<TARGET_FILE:fake_runtime_small>"
	FAKE_NULL_TABLE="$<TARGET_FILE:fake_runtime_null_table>"
	FAKE_NO_EXPORT="$<TARGET_FILE:fake_runtime_no_export>"
	FAKE_CREATE_FAILS="$<TARGET_FILE:fake_runtime_create_fails>"
	FAKE_CREATE_NULL="$<TARGET_FILE:fake_runtime_create_null>"
	FAKE_SONAME="$<TARGET_FILE:fake_runtime_soname>"
	REAL_RUNTIME="$<TARGET_FILE:norvane_cam_webrtc>")
add_dependencies(runtime_loader_test norvane_loader_probe norvane_cam_webrtc fake_runtime_good fake_runtime_v10300
	fake_runtime_small fake_runtime_null_table fake_runtime_no_export fake_runtime_create_fails
	fake_runtime_create_null fake_runtime_soname)

# The real runtime keeps its soname resident once loaded, so it runs in a process of its own.
add_test(NAME runtime_loader_real_runtime_test COMMAND runtime_loader_test --gtest_filter=RealRuntime.*)
set_tests_properties(runtime_loader_real_runtime_test PROPERTIES LABELS plugin TIMEOUT 120
	ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
# The real runtime warms webrtcbin as it starts: GLib's first quark block is then dropped, and
# its suppression matches only with full unwinding.
set_property(TEST runtime_loader_real_runtime_test APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
