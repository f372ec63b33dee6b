# Multipath receiver: OpenSSL's generator for session ids, tokens and STUN transaction ids.
find_package(OpenSSL REQUIRED)
target_link_libraries(norvane_services PUBLIC OpenSSL::Crypto)
target_compile_definitions(norvane_services PRIVATE NORVANE_PWEAVE_STUN_HOST="${NORVANE_STUN_HOST}")
