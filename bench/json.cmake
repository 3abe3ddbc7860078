# Reader and writer throughput of the JSON value model beside nlohmann::json (benchmark only).
find_package(nlohmann_json 3 CONFIG REQUIRED)
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cc)
target_link_libraries(json_bench PRIVATE json_spirit nlohmann_json::nlohmann_json
                      benchmark::benchmark tavo_warnings)
