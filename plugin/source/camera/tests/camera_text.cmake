norvane_add_test(camera_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_camera_text.cpp
	LIBS norvane_camera LABELS plugin)
