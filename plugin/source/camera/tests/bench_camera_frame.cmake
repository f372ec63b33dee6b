# A benchmark that prints figures, not a test (scripts/bench.sh runs it). Not built in
# sanitizer trees: it counts allocations by standing in for malloc.
if(NORVANE_SANITIZE STREQUAL "")
	add_executable(bench_camera_frame ${CMAKE_CURRENT_LIST_DIR}/bench_camera_frame.cpp
		${PROJECT_SOURCE_DIR}/plugin/source/runtime_loader.cpp)
	target_include_directories(bench_camera_frame PRIVATE ${PROJECT_SOURCE_DIR}/plugin/source)
	target_link_libraries(bench_camera_frame PRIVATE norvane_camera ${CMAKE_DL_LIBS})
endif()

# Arrival-to-OBS delay per jitter preset against Chromium (scripts/bench.sh).
if(NORVANE_SANITIZE STREQUAL "" AND TARGET norvane_peer_testlib)
	add_executable(bench_camera_arrival ${CMAKE_CURRENT_LIST_DIR}/bench_camera_arrival.cpp
		${PROJECT_SOURCE_DIR}/plugin/source/runtime_loader.cpp)
	target_include_directories(bench_camera_arrival PRIVATE ${PROJECT_SOURCE_DIR}/plugin/source)
	target_link_libraries(bench_camera_arrival PRIVATE norvane_camera norvane_phone_testlib ${CMAKE_DL_LIBS})
endif()
