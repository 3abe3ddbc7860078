# Reader and writer throughput of the JSON value model beside nlohmann::json and RapidJSON.
find_package(RapidJSON CONFIG REQUIRED)
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cc)
target_include_directories(json_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
target_link_libraries(json_bench PRIVATE json_spirit nlohmann_json::nlohmann_json tavo_bench_rounds
                      benchmark::benchmark tavo_warnings)
