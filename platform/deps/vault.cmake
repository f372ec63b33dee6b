# Crypto (random, SHA-256, AES-GCM), the Secret Service key store, the HTTP client on libcurl
# and the WebSocket transport on Boost.Beast (header-only) with OpenSSL.
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(norvane_platform PUBLIC OpenSSL::SSL OpenSSL::Crypto PRIVATE PkgConfig::CURL
	PkgConfig::LIBSECRET Boost::headers)
if(NORVANE_FUZZ)
	target_compile_options(norvane_platform PRIVATE -fsanitize=fuzzer-no-link)
endif()
