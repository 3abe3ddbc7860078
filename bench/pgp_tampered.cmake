# Rejecting a tampered 100 MiB message: whether the first block's repeated octets still repeat
# must not change the work done. And what forged session-key packets in front of a message cost.
include(${PROJECT_SOURCE_DIR}/tests/pgp-backend/support.cmake)
add_executable(pgp_tampered_bench ${CMAKE_CURRENT_LIST_DIR}/pgp_tampered_bench.cc)
target_compile_definitions(pgp_tampered_bench PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
target_link_libraries(pgp_tampered_bench PRIVATE pgp_engine_harness tavo_pgp_core tavo_bench_rounds
  benchmark::benchmark tavo_warnings)
