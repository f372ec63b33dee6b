# Settings vault (JSON) and the built-in endpoints it falls back to.
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(norvane_services PUBLIC nlohmann_json::nlohmann_json)
target_compile_definitions(norvane_services PRIVATE NORVANE_CONTROL_PLANE_URL="${NORVANE_CONTROL_PLANE_URL}"
	NORVANE_OAUTH_CLIENT_ID="${NORVANE_OAUTH_CLIENT_ID}" NORVANE_STUN_HOST="${NORVANE_STUN_HOST}")
# Fuzz builds: coverage feedback from the library code the targets drive.
if(NORVANE_FUZZ)
	target_compile_options(norvane_services PRIVATE -fsanitize=fuzzer-no-link)
endif()
