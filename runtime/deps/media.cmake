# Decoding and delivery: FFmpeg's H.264 decoder (software, and VA-API for the hardware layer),
# libyuv for rotation. Debian ships libyuv without a pkg-config file.
pkg_check_modules(MEDIA_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libva)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(norvane_libyuv INTERFACE)
target_include_directories(norvane_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(norvane_libyuv INTERFACE ${LIBYUV_LIBRARY})
target_link_libraries(norvane_media_objects PUBLIC PkgConfig::MEDIA_AV norvane_libyuv)
# Several of libavcodec's own dependencies allocate in their load-time constructors; unloading
# them with the runtime would strand that memory in a host that loads and frees the runtime.
target_link_options(norvane_cam_webrtc PRIVATE -Wl,-z,nodelete)
