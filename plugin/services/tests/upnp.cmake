# UPnP port mapper: text handling and discovery against a description served on loopback.
norvane_add_test(upnp_text_test
	SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_upnp_text.cpp ${CMAKE_CURRENT_LIST_DIR}/upnp_test_http_server.cpp
	LIBS norvane_services LABELS services NETNS TIMEOUT 120)
