norvane_add_test(platform_websocket_transport_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_websocket_transport.cpp
	LIBS norvane_platform Boost::headers LABELS platform tsan TIMEOUT 180)
