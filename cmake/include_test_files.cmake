# Each area's tests directory holds one *.cmake file per group of tests, so groups are added
# without touching a shared list.
macro(norvane_include_test_files)
	file(GLOB _norvane_test_defs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
	list(SORT _norvane_test_defs)
	foreach(_def ${_norvane_test_defs})
		include(${_def})
	endforeach()
endmacro()
