# Import and export of 1,000 and 10,000 certificates, in rounds with gpg and rnpkeys.
include(${PROJECT_SOURCE_DIR}/tests/pgp-backend/support.cmake)
add_executable(pgp_import_bench ${CMAKE_CURRENT_LIST_DIR}/pgp_import_bench.cc)
target_compile_definitions(pgp_import_bench PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
target_link_libraries(pgp_import_bench PRIVATE pgp_engine_harness openpgp_cert_builder tavo_pgp_core tavo_bench_rounds
  tavo_warnings)
