norvane_add_test(services_signaling_messages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_messages.cpp
	LIBS norvane_services LABELS services)
norvane_add_test(services_signaling_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_dispatch.cpp
	LIBS norvane_services LABELS services tsan)
norvane_add_test(services_signaling_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signaling_registry.cpp
	LIBS norvane_services LABELS services tsan)
