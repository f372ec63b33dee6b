# The idle card and QR images: pixels checked directly and read back by zbarimg (zbar-tools),
# painted on Qt's offscreen platform.
norvane_add_test(test_idle_card NO_MAIN SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_idle_card.cpp
	${CMAKE_CURRENT_LIST_DIR}/card_test_main.cpp LIBS norvane_card LABELS "plugin;card" TIMEOUT 120)
set_property(TEST test_idle_card APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen
	"ASAN_OPTIONS=fast_unwind_on_malloc=0")
# The same binary without a QGuiApplication: the card falls back to its plain dark grey fill.
add_test(NAME test_idle_card_without_gui_app COMMAND test_idle_card --without-gui-app)
set_tests_properties(test_idle_card_without_gui_app PROPERTIES LABELS "plugin;card" TIMEOUT 60)

# The card as real OBS shows it, read back from OBS's output by the test probe (tests/obs.cmake),
# and the source's button opening the settings dialog with that source.
add_test(NAME obs_idle_card
	COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_card_in_obs.py
		--install ${CMAKE_BINARY_DIR}/tests/obs/install --probe $<TARGET_FILE:norvane-test-probe>
		--vault-writer $<TARGET_FILE:obs_vault_writer> --work ${CMAKE_BINARY_DIR}/plugin/source/card/tests/obs)
set_tests_properties(obs_idle_card PROPERTIES FIXTURES_REQUIRED obs_install LABELS "plugin;card;nosan" TIMEOUT 300 PROCESSORS 2
	ENVIRONMENT "NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

# The card of a source that OBS shows only later: real OBS starts on another scene, then switches
# to the source's scene.
add_test(NAME obs_idle_card_scene_switch
	COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh /usr/bin/python3
		${CMAKE_CURRENT_LIST_DIR}/test_card_on_scene_switch.py --install ${CMAKE_BINARY_DIR}/tests/obs/install
		--probe $<TARGET_FILE:norvane-test-probe> --work ${CMAKE_BINARY_DIR}/plugin/source/card/tests/obs_scene_switch)
set_tests_properties(obs_idle_card_scene_switch PROPERTIES FIXTURES_REQUIRED obs_install LABELS "plugin;card;nosan"
	TIMEOUT 300 PROCESSORS 2 ENVIRONMENT "NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
