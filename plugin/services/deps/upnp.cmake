# The port mapper talks plain HTTP to the gateway through libcurl.
pkg_check_modules(UPNP_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(norvane_services PUBLIC PkgConfig::UPNP_CURL)
