# ICE restarts: GStreamer 1.22's webrtcbin restarts no ICE session, so the peer restarts its
# libnice agent itself. Headers only: the calls are taken from the copy webrtcbin loads.
pkg_check_modules(ICE_NICE REQUIRED nice)
target_include_directories(norvane_runtime_objects PUBLIC ${ICE_NICE_INCLUDE_DIRS})
target_link_libraries(norvane_runtime_objects PUBLIC ${CMAKE_DL_LIBS})
