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
	${CMAKE_CURRENT_LIST_DIR}/pweave_test_env.cpp LIBS norvane_services pweave_phone LABELS services NETNS TIMEOUT 300)
norvane_add_test(pweave_wire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pweave_wire.cpp
	${CMAKE_CURRENT_LIST_DIR}/pweave_test_env.cpp LIBS norvane_services pweave_phone LABELS services NETNS TIMEOUT 300)
norvane_add_test(pweave_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pweave_stream.cpp
	${CMAKE_CURRENT_LIST_DIR}/pweave_test_env.cpp LIBS norvane_services pweave_phone LABELS services NETNS TIMEOUT 600)

# Prints throughput and added latency; built, not run by CTest.
add_executable(pweave_bench ${CMAKE_CURRENT_LIST_DIR}/pweave_bench.cpp)
target_link_libraries(pweave_bench PRIVATE norvane_services pweave_phone Threads::Threads)
