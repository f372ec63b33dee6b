set(_rt ${PROJECT_SOURCE_DIR}/runtime)

# Tests reach the classes behind the C interface, so they link the library's objects as static
# libraries.
add_library(norvane_media_testlib STATIC)
target_include_directories(norvane_media_testlib PUBLIC ${_rt}/tests)
target_link_libraries(norvane_media_testlib PUBLIC norvane_media_objects)

# The whole runtime, for tests of the receive-only peer.
add_library(norvane_peer_testlib STATIC)
target_include_directories(norvane_peer_testlib PUBLIC ${_rt}/tests)
target_link_libraries(norvane_peer_testlib PUBLIC norvane_runtime_objects norvane_media_objects)

# The phone harnesses: Chromium as the phone, and a webrtcbin sender in the test's own process.
add_library(norvane_phone_testlib STATIC ${_rt}/tests/phone_process.cpp)
target_link_libraries(norvane_phone_testlib PUBLIC norvane_peer_testlib)
add_library(norvane_sender_testlib STATIC ${_rt}/tests/webrtc_sender.cpp)
target_link_libraries(norvane_sender_testlib PUBLIC norvane_peer_testlib)

# Recorded H.264 streams (x264, constrained baseline, one access unit delimiter per frame),
# made at build time rather than committed.
set(NORVANE_MEDIA_FIXTURES ${PROJECT_BINARY_DIR}/fixtures/media)
set(_media_fixture_files)
foreach(_fixture "1280;720;300;smpte;bt709" "1920;1080;300;smpte;bt709" "320;240;10;ball;bt601")
	list(GET _fixture 0 _w)
	list(GET _fixture 1 _h)
	list(GET _fixture 2 _n)
	list(GET _fixture 3 _pattern)
	list(GET _fixture 4 _colorimetry)
	set(_out ${NORVANE_MEDIA_FIXTURES}/${_pattern}_${_w}x${_h}.h264)
	add_custom_command(OUTPUT ${_out}
		COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVANE_MEDIA_FIXTURES}
		COMMAND gst-launch-1.0 -q videotestsrc num-buffers=${_n} pattern=${_pattern} horizontal-speed=4
			! video/x-raw,format=I420,width=${_w},height=${_h},framerate=30/1,colorimetry=${_colorimetry}
			! x264enc tune=zerolatency speed-preset=ultrafast bitrate=3000 key-int-max=60 aud=true
			! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au
			! filesink location=${_out}
		VERBATIM)
	list(APPEND _media_fixture_files ${_out})
endforeach()
add_custom_target(norvane_media_fixtures ALL DEPENDS ${_media_fixture_files})

# A media test: one source file of the calling folder, linked with the media library.
function(norvane_media_test name)
	norvane_add_test(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp LIBS norvane_media_testlib ${ARGN})
	target_compile_definitions(${name} PRIVATE NORVANE_MEDIA_FIXTURES="${NORVANE_MEDIA_FIXTURES}")
	add_dependencies(${name} norvane_media_fixtures)
endfunction()
