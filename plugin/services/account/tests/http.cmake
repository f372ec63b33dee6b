norvane_add_test(services_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_http.cpp
	LIBS norvane_services LABELS services TIMEOUT 120)
target_include_directories(services_http_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/fixtures)
