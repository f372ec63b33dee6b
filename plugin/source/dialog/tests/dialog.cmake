# The settings dialog with the real service manager, the control-plane stand-in and the browser
# stand-in, on Qt's offscreen platform; one process, since the manager is process-wide. In a
# private network namespace: the sign-in and the signaling stay on loopback.
norvane_add_test(test_settings_dialog NETNS NO_MAIN TIMEOUT 300
	SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_dialog.cpp ${CMAKE_CURRENT_LIST_DIR}/dialog_test_main.cpp
	LIBS norvane_dialog norvane_manager_testlib LABELS "plugin;dialog")
set_property(TEST test_settings_dialog APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen
	"ASAN_OPTIONS=fast_unwind_on_malloc=0")

# The dialog inside real OBS under Xvfb, driven through the test probe (tests/obs.cmake builds the
# probe and installs the module tree the OBS tests share).
add_test(NAME obs_settings_dialog
	COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_dialog_in_obs.py
		--install ${CMAKE_BINARY_DIR}/tests/obs/install --probe $<TARGET_FILE:norvane-test-probe>
		--work ${CMAKE_BINARY_DIR}/plugin/source/dialog/tests/obs)
set_tests_properties(obs_settings_dialog PROPERTIES FIXTURES_REQUIRED obs_install LABELS "plugin;dialog;nosan"
	TIMEOUT 400 PROCESSORS 2 ENVIRONMENT "NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};NORVANE_AUTH_ORIGIN=${NORVANE_AUTH_ORIGIN}")
