norvane_add_test(obs_audio_pacer_table_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/obs_audio_pacer_table_test.cpp
	LIBS norvane_camera LABELS plugin TIMEOUT 60)
