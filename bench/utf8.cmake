# Validation throughput of assert_utf8 beside a plain octet-at-a-time validator.
add_executable(utf8_bench ${CMAKE_CURRENT_LIST_DIR}/utf8_bench.cc)
target_link_libraries(utf8_bench PRIVATE tavo_utf8 benchmark::benchmark tavo_warnings)
