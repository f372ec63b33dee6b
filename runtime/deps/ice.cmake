# ICE restarts: GStreamer 1.22's webrtcbin restarts no ICE session, so the peer restarts its
# libnice agent itself.
pkg_check_modules(ICE_NICE REQUIRED IMPORTED_TARGET nice)
target_link_libraries(norvane_runtime_objects PUBLIC PkgConfig::ICE_NICE)
