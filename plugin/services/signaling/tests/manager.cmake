# Service manager, sign-in and account operations against the control-plane stand-in. Each group
# is its own process because the manager is a process-wide singleton. They run in a private
# network namespace: nothing they do may leave loopback.
foreach(_group lifecycle sign_in worker stress)
	set(_labels services)
	set(_timeout 300)
	if(_group STREQUAL "stress")
		list(APPEND _labels tsan)
		set(_timeout 600)
	endif()
	norvane_add_test(services_manager_${_group}_test NETNS NO_MAIN TIMEOUT ${_timeout}
		SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_manager_${_group}.cpp
		LIBS norvane_manager_testlib norvane_manager_test_main LABELS ${_labels})
	target_compile_definitions(services_manager_${_group}_test PRIVATE
		NORVANE_TEST_AUTH_ORIGIN="${NORVANE_AUTH_ORIGIN}")
endforeach()
