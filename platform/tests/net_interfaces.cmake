# Makes veth interfaces, so it runs in a network namespace of its own.
norvane_add_test(platform_net_interfaces_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_net_interfaces.cpp
	LIBS norvane_platform LABELS platform NETNS)
