# Certificate parse throughput on GnuPG-made certificates (the committed test fixtures).
add_executable(openpgp_bench ${CMAKE_CURRENT_SOURCE_DIR}/openpgp_bench.cc)
target_link_libraries(openpgp_bench PRIVATE tavo_pgp_core benchmark::benchmark tavo_warnings)
target_compile_definitions(openpgp_bench PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
