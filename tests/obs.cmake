# Real OBS Studio under Xvfb in a network namespace, with the installed module. OBS renders in
# software, so each test claims two cores for ctest's scheduling, and four with Chromium as the
# phone beside it.
if(NOT NORVANE_BUILD_PLUGIN)
	return()
endif()

find_package(libobs REQUIRED)
find_package(obs-frontend-api REQUIRED)
find_package(Qt5 COMPONENTS Widgets REQUIRED)

# A helper module that reports OBS's Tools menu into the OBS log (tests/obs/probe).
add_library(norvane-test-probe MODULE ${CMAKE_CURRENT_LIST_DIR}/obs/probe/probe.cpp
	${CMAKE_CURRENT_LIST_DIR}/obs/probe/probe_capture.cpp ${CMAKE_CURRENT_LIST_DIR}/obs/probe/probe_commands.cpp)
set_target_properties(norvane-test-probe PROPERTIES PREFIX "")
target_link_libraries(norvane-test-probe PRIVATE OBS::libobs OBS::obs-frontend-api Qt5::Widgets)

# The tests use what `cmake --install` puts down, so they check the install rules too.
set(NORVANE_OBS_INSTALL ${CMAKE_BINARY_DIR}/tests/obs/install)
add_test(NAME obs_install_module COMMAND sh -c
	"rm -rf '${NORVANE_OBS_INSTALL}' && '${CMAKE_COMMAND}' --install '${CMAKE_BINARY_DIR}' --prefix '${NORVANE_OBS_INSTALL}'")
set_tests_properties(obs_install_module PROPERTIES FIXTURES_SETUP obs_install LABELS "plugin;nosan" TIMEOUT 60)

set(_obs_test ${CMAKE_CURRENT_LIST_DIR}/obs/test_module_load.py)
foreach(_case user_layout plugins_path_layout runtime_missing runtime_other_version runtime_no_export
		runtime_create_fails)
	add_test(NAME obs_module_${_case}
		COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3 ${_obs_test} ${_case}
			--install ${NORVANE_OBS_INSTALL}
			--probe $<TARGET_FILE:norvane-test-probe>
			--fake-other-version $<TARGET_FILE:fake_runtime_v10300>
			--fake-no-export $<TARGET_FILE:fake_runtime_no_export>
			--fake-create-fails $<TARGET_FILE:fake_runtime_create_fails>
			--work ${CMAKE_BINARY_DIR}/tests/obs/${_case})
	set_tests_properties(obs_module_${_case} PROPERTIES FIXTURES_REQUIRED obs_install LABELS "plugin;nosan"
		TIMEOUT 240 PROCESSORS 2)
endforeach()

# Signs OBS in against the control-plane stand-in (tests/obs/vault_writer.cpp).
add_executable(obs_vault_writer ${CMAKE_CURRENT_LIST_DIR}/obs/vault_writer.cpp)
target_link_libraries(obs_vault_writer PRIVATE norvane_services)

# Exit on SIGINT with a sign-in pending and a DNS server that never answers: its own mount
# namespace, where the test points /etc/resolv.conf at that server.
add_test(NAME obs_module_sign_in_pending
	COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh unshare -m -- /usr/bin/python3 ${_obs_test} sign_in_pending
		--install ${NORVANE_OBS_INSTALL}
		--probe $<TARGET_FILE:norvane-test-probe>
		--fake-other-version $<TARGET_FILE:fake_runtime_v10300>
		--fake-no-export $<TARGET_FILE:fake_runtime_no_export>
		--fake-create-fails $<TARGET_FILE:fake_runtime_create_fails>
		--vault-writer $<TARGET_FILE:obs_vault_writer>
		--work ${CMAKE_BINARY_DIR}/tests/obs/sign_in_pending)
set_tests_properties(obs_module_sign_in_pending PROPERTIES FIXTURES_REQUIRED obs_install LABELS "plugin;nosan"
	TIMEOUT 240 PROCESSORS 2)

# A camera source in real OBS with the control-plane and phone stand-ins and Chromium as the
# phone's camera (tests/obs/test_camera_*.py).
set(_obs_camera_args --install ${NORVANE_OBS_INSTALL} --probe $<TARGET_FILE:norvane-test-probe>
	--vault-writer $<TARGET_FILE:obs_vault_writer>)
foreach(_case new_user rotate_90 aspect_policy sheet pweave settings_while_pairing)
	add_test(NAME obs_camera_${_case}
		COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3
			${CMAKE_CURRENT_LIST_DIR}/obs/test_camera_e2e.py ${_case} ${_obs_camera_args}
			--work ${CMAKE_BINARY_DIR}/tests/obs/camera_${_case})
	set_tests_properties(obs_camera_${_case} PROPERTIES FIXTURES_REQUIRED obs_install LABELS "plugin;nosan"
		TIMEOUT 300 PROCESSORS 4)
endforeach()
# A collection with a camera source loaded while the keyring holds the vault's key and does not
# answer (a private session bus with the stand-in Secret Service).
add_test(NAME obs_camera_keyring_held
	COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3
		${CMAKE_CURRENT_LIST_DIR}/obs/test_camera_keyring.py ${_obs_camera_args}
		--work ${CMAKE_BINARY_DIR}/tests/obs/camera_keyring_held)
set_tests_properties(obs_camera_keyring_held PROPERTIES FIXTURES_REQUIRED obs_install LABELS "plugin;nosan"
	TIMEOUT 300 PROCESSORS 2)
add_test(NAME obs_camera_pairing
	COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3
		${CMAKE_CURRENT_LIST_DIR}/obs/test_camera_pairing.py ${_obs_camera_args}
		--work ${CMAKE_BINARY_DIR}/tests/obs/camera_pairing)
set_tests_properties(obs_camera_pairing PROPERTIES FIXTURES_REQUIRED obs_install LABELS "plugin;nosan" TIMEOUT 600
	PROCESSORS 4)

# Sources destroyed while Chromium streams into them and signaling for them keeps arriving. In
# the ASan tree OBS (not instrumented) loads the ASan-built module with libasan preloaded.
if(NORVANE_SANITIZE STREQUAL "address")
	execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
		OUTPUT_VARIABLE _obs_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
	set(_obs_destroy_extra --rounds 50 --preload ${_obs_libasan})
	set(_obs_destroy_labels plugin)
elseif(NORVANE_SANITIZE STREQUAL "")
	set(_obs_destroy_extra --rounds 10)
	set(_obs_destroy_labels "plugin;nosan")
endif()
if(DEFINED _obs_destroy_extra)
	add_test(NAME obs_camera_destroy_streaming
		COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3
			${CMAKE_CURRENT_LIST_DIR}/obs/test_camera_destroy.py ${_obs_destroy_extra} ${_obs_camera_args}
			--work ${CMAKE_BINARY_DIR}/tests/obs/camera_destroy)
	set_tests_properties(obs_camera_destroy_streaming PROPERTIES FIXTURES_REQUIRED obs_install
		LABELS "${_obs_destroy_labels}" TIMEOUT 1200 PROCESSORS 4)
	# A source idle and then live, a short while each, in the ASan tree only: OBS stays clean
	# and the module and the runtime make no bad access (scripts/bench.sh runs the long version).
	if(NORVANE_SANITIZE STREQUAL "address")
		add_test(NAME obs_camera_session_asan
			COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3
				${CMAKE_CURRENT_LIST_DIR}/obs/session_soak.py --idle-minutes 0.75 --live-minutes 0.75
				--sample-seconds 5 --preload ${_obs_libasan} ${_obs_camera_args}
				--work ${CMAKE_BINARY_DIR}/tests/obs/camera_session_asan)
		set_tests_properties(obs_camera_session_asan PROPERTIES FIXTURES_REQUIRED obs_install
			LABELS plugin TIMEOUT 600 PROCESSORS 4)
	endif()
	# What the install step and the test use, for a tree that builds only its selected tests.
	foreach(_needed norvane-cam norvane_cam_webrtc norvane-test-probe obs_vault_writer)
		norvane_select_test(${_needed} ${_obs_destroy_labels})
	endforeach()
endif()
