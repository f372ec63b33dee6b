# UPnP port mapper: text handling and discovery against a description served on loopback.
norvane_add_test(upnp_text_test
	SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_upnp_text.cpp ${CMAKE_CURRENT_LIST_DIR}/upnp_test_http_server.cpp
	LIBS norvane_services LABELS services NETNS TIMEOUT 120)

# Against a gateway on a private LAN of two network namespaces: Debian's miniupnpd, and the test
# gateway as a PPP-only router and as one that never answers. One ctest entry per gateway.
add_executable(upnp_gateway_test ${CMAKE_CURRENT_LIST_DIR}/test_upnp_gateway.cpp)
target_link_libraries(upnp_gateway_test PRIVATE norvane_services GTest::gtest GTest::gtest_main Threads::Threads)
norvane_select_test(upnp_gateway_test services tsan)
function(upnp_gateway_case name suite)
	add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/upnp_gateway/run_lan.sh ${ARGN} --
		$<TARGET_FILE:upnp_gateway_test> --gtest_filter=${suite}.*)
	set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "${UPNP_CASE_LABELS}" SKIP_RETURN_CODE 77
		ENVIRONMENT "NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};NORVANE_BINARY_DIR=${PROJECT_BINARY_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp")
endfunction()
# The daemon's case also starts detached mapping threads side by side.
set(UPNP_CASE_LABELS "services;tsan")
upnp_gateway_case(upnp_miniupnpd_test UpnpMiniupnpd miniupnpd)
set(UPNP_CASE_LABELS services)
upnp_gateway_case(upnp_ppp_gateway_test UpnpPppGateway fixture --service ppp --control ctl/PPPConn
	--location-header location --refuse 50001)
upnp_gateway_case(upnp_silent_gateway_test UpnpSilentGateway fixture --silent)
upnp_gateway_case(upnp_triggers_test UpnpTriggers fixture)
