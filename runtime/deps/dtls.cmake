# The DTLS certificate's key and signature: OpenSSL's libcrypto, the library GStreamer's DTLS
# elements use themselves.
pkg_check_modules(DTLS_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(norvane_runtime_objects PUBLIC PkgConfig::DTLS_CRYPTO)
