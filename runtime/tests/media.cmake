# Decoding, delivery and audio: the runtime's media sources built into one static library so
# tests and benchmarks reach the classes behind the C interface.
set(_media_src ${PROJECT_SOURCE_DIR}/runtime/src)
add_library(norvane_media_testlib STATIC
	${_media_src}/video_frame.cpp
	${_media_src}/ffmpeg_h264_decoder.cpp
	${_media_src}/hybrid_mf_h264_decoder.cpp
	${_media_src}/vaapi_decoder_layer.cpp
	${_media_src}/hybrid_h264_decoder_factory.cpp
	${_media_src}/sdp_video_format.cpp
	${_media_src}/media_delivery.cpp
	${_media_src}/video_decode_stream.cpp
	${_media_src}/pull_audio_device.cpp)
target_include_directories(norvane_media_testlib PUBLIC ${_media_src} ${PROJECT_SOURCE_DIR}/runtime/include)
target_link_libraries(norvane_media_testlib PUBLIC PkgConfig::MEDIA_AV norvane_libyuv norvane_platform
	Threads::Threads)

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

function(norvane_media_test name)
	norvane_add_test(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp LIBS norvane_media_testlib ${ARGN})
	target_compile_definitions(${name} PRIVATE NORVANE_MEDIA_FIXTURES="${NORVANE_MEDIA_FIXTURES}")
	add_dependencies(${name} norvane_media_fixtures)
endfunction()

norvane_media_test(media_delivery_test LABELS runtime)
norvane_media_test(media_hybrid_decoder_test LABELS runtime)
norvane_media_test(media_software_decode_test LABELS runtime)
norvane_media_test(media_decode_stream_test LABELS runtime tsan)
norvane_media_test(media_pull_audio_test LABELS runtime tsan TIMEOUT 120)

# Figures, not tests: decode and delivery cost, latency per jitter preset, allocations per frame.
add_executable(media_bench ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp)
target_link_libraries(media_bench PRIVATE norvane_media_testlib)
target_compile_definitions(media_bench PRIVATE NORVANE_MEDIA_FIXTURES="${NORVANE_MEDIA_FIXTURES}")
add_dependencies(media_bench norvane_media_fixtures)

# The factory's Create brings in the decoders.
if(TARGET runtime_codec_support_test)
	target_link_libraries(runtime_codec_support_test PRIVATE norvane_media_testlib)
endif()

# The whole receive road through the C interface, against a webrtcbin sender in the process.
norvane_add_test(media_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_peer_test.cpp
	${CMAKE_CURRENT_LIST_DIR}/webrtc_sender.cpp LIBS norvane_peer_testlib LABELS runtime NETNS TIMEOUT 120)

# Chromium as the phone (the peer tests' harness under tests/phone): 1280x720 H.264 and Opus with
# the fake devices' beep, decoded and delivered through the C interface.
norvane_add_test(media_chromium_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_chromium_test.cpp
	${CMAKE_CURRENT_LIST_DIR}/phone_process.cpp LIBS norvane_peer_testlib LABELS runtime NETNS TIMEOUT 300)

# GLib's stripped frames cut the sanitizer's fast stack short; the full unwinder reaches the
# load-time frame that the leak suppressions name.
foreach(_t media_peer_test media_chromium_test)
	set_property(TEST ${_t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=0")
endforeach()
set_tests_properties(media_chromium_test PROPERTIES RESOURCE_LOCK chromium)
