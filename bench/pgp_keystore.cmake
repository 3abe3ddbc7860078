# Key-store lookups by fingerprint and by address with 10,000 and 100,000 stored certificates.
add_executable(pgp_keystore_bench
  ${CMAKE_CURRENT_LIST_DIR}/pgp_keystore_bench.cc
  ${PROJECT_SOURCE_DIR}/tests/pgp-backend/synthetic_certs.cc)
target_include_directories(pgp_keystore_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/pgp-backend)
target_link_libraries(pgp_keystore_bench PRIVATE tavo_pgp_core benchmark::benchmark
  tavo_warnings)
