# Signaling messages are JSON (nlohmann/json, header-only).
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(norvane_services PUBLIC nlohmann_json::nlohmann_json)
