norvane_add_test(camera_media_mapping_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_camera_media_mapping.cpp
	LIBS norvane_camera LABELS plugin)
