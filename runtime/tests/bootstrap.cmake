norvane_add_test(runtime_c_api_test SOURCES test_c_api.cpp
	LIBS norvane_cam_webrtc ${CMAKE_DL_LIBS} LABELS runtime)
target_compile_definitions(runtime_c_api_test PRIVATE
	RUNTIME_LIBRARY_PATH="$<TARGET_FILE:norvane_cam_webrtc>")

norvane_add_test(runtime_lifecycle_test SOURCES test_runtime_lifecycle.cpp
	LIBS norvane_cam_webrtc LABELS runtime)

# A plain C caller that knows only the public header and the library's file name.
add_executable(runtime_c_consumer c_consumer.c)
target_include_directories(runtime_c_consumer PRIVATE ../include)
target_link_libraries(runtime_c_consumer PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(runtime_c_consumer PROPERTIES C_STANDARD 99)
add_dependencies(runtime_c_consumer norvane_cam_webrtc)
norvane_select_test(runtime_c_consumer runtime)
add_test(NAME runtime_c_consumer COMMAND runtime_c_consumer $<TARGET_FILE:norvane_cam_webrtc>)
set_tests_properties(runtime_c_consumer PROPERTIES LABELS runtime TIMEOUT 60
	ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp")

# A runtime warms webrtcbin and the media plug-ins as it starts, so these processes too outgrow
# GLib's first quark block, whose suppression matches only with full unwinding.
foreach(_t runtime_c_api_test runtime_lifecycle_test runtime_c_consumer)
	set_property(TEST ${_t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
endforeach()
