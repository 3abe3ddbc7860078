# json-server-adapter under load: wrk on loopback calls "serverVersion" at 1, 16 and 64 keep-alive
# connections, in rounds that alternate with server_bench_ceiling, a minimal Boost.Beast
# thread-per-connection server answering the same bytes (the ceiling of this architecture).
# server_bench prints its own table and, given --benchmark_out=FILE as scripts/bench gives it,
# writes the rounds as Google Benchmark JSON there. `server_bench --soak 300` runs the soak instead.
add_executable(server_bench_ceiling ${CMAKE_CURRENT_LIST_DIR}/server_ceiling.cc)
target_link_libraries(server_bench_ceiling PRIVATE Boost::headers Threads::Threads tavo_warnings)

file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/server_bench
  CONTENT "#!/bin/sh\nexec /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/server_bench.py \
--server $<TARGET_FILE:json-server-adapter> --ceiling $<TARGET_FILE:server_bench_ceiling> \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(server_bench DEPENDS json-server-adapter server_bench_ceiling)
