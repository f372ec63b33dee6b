# Multipath receiver. The receiver tests open adapter sockets and send STUN, so they run in a
# network namespace of their own; the phone's side is the fixture under tests/pweave_phone.
add_library(pweave_phone STATIC ${PROJECT_SOURCE_DIR}/tests/pweave_phone/pweave_phone.cpp
	${PROJECT_SOURCE_DIR}/tests/pweave_phone/stream.cpp
	${PROJECT_SOURCE_DIR}/tests/pweave_phone/test_env.cpp)
target_include_directories(pweave_phone PUBLIC ${PROJECT_SOURCE_DIR}/tests/pweave_phone)

norvane_add_test(pweave_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pweave_units.cpp
	LIBS norvane_services LABELS services)

# The receiver over real sockets: veth interfaces, coturn and a fake adb inside the namespace.
norvane_add_test(pweave_receiver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pweave_receiver.cpp
	${CMAKE_CURRENT_LIST_DIR}/pweave_test_env.cpp LIBS norvane_services pweave_phone LABELS services tsan NETNS TIMEOUT 300)
norvane_add_test(pweave_wire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pweave_wire.cpp
	${CMAKE_CURRENT_LIST_DIR}/pweave_test_env.cpp LIBS norvane_services pweave_phone LABELS services tsan NETNS TIMEOUT 300)
norvane_add_test(pweave_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pweave_stream.cpp
	${CMAKE_CURRENT_LIST_DIR}/pweave_test_env.cpp LIBS norvane_services pweave_phone LABELS services tsan NETNS TIMEOUT 600)
# The receiver waits only milliseconds for a gap; other tests competing for the cores would
# starve the sending phone and turn its reordering into real loss.
set_tests_properties(pweave_stream_test PROPERTIES RUN_SERIAL TRUE)

# Prints throughput and added latency; built, not run by CTest.
add_executable(pweave_bench ${CMAKE_CURRENT_LIST_DIR}/pweave_bench.cpp)
target_link_libraries(pweave_bench PRIVATE norvane_services pweave_phone Threads::Threads)

# libFuzzer targets (clang): the packet and STUN parsers, the TCP framing and the reorder ring.
if(NORVANE_FUZZ)
	foreach(_fuzz pweave_packet_fuzz pweave_framing_fuzz pweave_reorder_fuzz)
		add_executable(${_fuzz} ${CMAKE_CURRENT_LIST_DIR}/pweave_fuzz/${_fuzz}.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/pweave/pweave_packet.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/pweave/pweave_stun.cpp
			${PROJECT_SOURCE_DIR}/plugin/services/pweave/pweave_reorder.cpp)
		target_include_directories(${_fuzz} PRIVATE ${PROJECT_SOURCE_DIR}/plugin)
		target_compile_options(${_fuzz} PRIVATE -fsanitize=fuzzer,address,undefined)
		target_link_options(${_fuzz} PRIVATE -fsanitize=fuzzer,address,undefined)
		target_link_libraries(${_fuzz} PRIVATE OpenSSL::Crypto)
	endforeach()
endif()

# The fuzz entry points over fixed inputs, as ordinary tests.
foreach(_fuzz pweave_packet_fuzz pweave_framing_fuzz pweave_reorder_fuzz)
	norvane_add_test(${_fuzz}_smoke SOURCES ${CMAKE_CURRENT_LIST_DIR}/pweave_fuzz/${_fuzz}.cpp
		${CMAKE_CURRENT_LIST_DIR}/pweave_fuzz/pweave_fuzz_smoke_main.cpp LIBS norvane_services LABELS services fuzz NO_MAIN TIMEOUT 120)
endforeach()

# The STUN lookup against a DNS server that never answers: private network and mount
# namespaces, with /etc/resolv.conf naming the test's own silent socket.
add_executable(pweave_stun_lookup_test ${CMAKE_CURRENT_LIST_DIR}/test_pweave_stun_lookup.cpp)
target_link_libraries(pweave_stun_lookup_test PRIVATE norvane_services GTest::gtest GTest::gtest_main Threads::Threads)
add_test(NAME pweave_stun_lookup_test COMMAND unshare -m -n -- bash -c
	"mount --make-rprivate / && mount --bind \"$1\" /etc/resolv.conf && ip link set lo up && exec \"$2\""
	_ ${CMAKE_CURRENT_LIST_DIR}/silent_dns.resolv.conf $<TARGET_FILE:pweave_stun_lookup_test>)
set_tests_properties(pweave_stun_lookup_test PROPERTIES TIMEOUT 120 LABELS services)
norvane_select_test(pweave_stun_lookup_test services)
