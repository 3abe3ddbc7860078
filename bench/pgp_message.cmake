# Encrypting and signing, decrypting and verifying 1 MiB and 10 MiB to 1 and 3 recipients, and
# generating keys of each suite, through the exports of the shared library, side by side with gpg.
include(${PROJECT_SOURCE_DIR}/tests/pgp-backend/support.cmake)
add_executable(pgp_message_bench ${CMAKE_CURRENT_LIST_DIR}/pgp_message_bench.cc)
target_compile_definitions(pgp_message_bench PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
target_link_libraries(pgp_message_bench PRIVATE pgp_engine_harness tavo_pgp_backend tavo_bench_rounds
  benchmark::benchmark tavo_warnings)
