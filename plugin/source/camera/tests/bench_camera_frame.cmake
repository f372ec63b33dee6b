# A benchmark that prints figures, not a test (tests/obs/bench_camera.sh runs it). Not built in
# sanitizer trees: it counts allocations by standing in for malloc.
if(NORVANE_SANITIZE STREQUAL "")
	add_executable(bench_camera_frame ${CMAKE_CURRENT_LIST_DIR}/bench_camera_frame.cpp
		${PROJECT_SOURCE_DIR}/plugin/source/runtime_loader.cpp)
	target_include_directories(bench_camera_frame PRIVATE ${PROJECT_SOURCE_DIR}/plugin/source)
	target_link_libraries(bench_camera_frame PRIVATE norvane_camera ${CMAKE_DL_LIBS})
endif()
