# The settings dialog with the real service manager, the control-plane stand-in and the browser
# stand-in, on Qt's offscreen platform; one process, since the manager is process-wide. In a
# private network namespace: the sign-in and the signaling stay on loopback.
set(_services_tests ${PROJECT_SOURCE_DIR}/plugin/services/signaling/tests)
norvane_add_test(test_settings_dialog NETNS NO_MAIN TIMEOUT 300
	SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_dialog.cpp ${CMAKE_CURRENT_LIST_DIR}/dialog_test_main.cpp
		${_services_tests}/manager_support.cpp
	LIBS norvane_dialog norvane_control_plane_fixture LABELS "plugin;dialog")
target_include_directories(test_settings_dialog PRIVATE ${_services_tests})
target_compile_definitions(test_settings_dialog PRIVATE NORVANE_TEST_AUTH_ORIGIN="${NORVANE_AUTH_ORIGIN}")
set_property(TEST test_settings_dialog APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
