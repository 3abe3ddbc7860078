# Import and export of 1,000 and 10,000 certificates, in rounds with gpg and rnpkeys.
add_executable(pgp_import_bench
  ${CMAKE_CURRENT_LIST_DIR}/pgp_import_bench.cc
  ${PROJECT_SOURCE_DIR}/tests/pgp-backend/cert_builder.cc
  ${PROJECT_SOURCE_DIR}/tests/pgp-backend/engine_harness.cc)
target_include_directories(pgp_import_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/pgp-backend)
target_compile_definitions(pgp_import_bench PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
target_link_libraries(pgp_import_bench PRIVATE tavo_pgp_core tavo_bench_rounds GTest::gtest tavo_warnings)
