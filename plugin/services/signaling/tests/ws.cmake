norvane_add_test(services_websocket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_websocket.cpp
	LIBS norvane_services LABELS services tsan TIMEOUT 180)
target_include_directories(services_websocket_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/fixtures)
