# Service manager and sign-in: JSON bodies and the origin of the OAuth authorization endpoint.
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(norvane_services PUBLIC nlohmann_json::nlohmann_json)
target_compile_definitions(norvane_services PRIVATE NORVANE_AUTH_ORIGIN="${NORVANE_AUTH_ORIGIN}")
