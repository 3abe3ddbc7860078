# Importing a clean key 1,000 times into a clean key store and into one that has taken damaged
# and forged copies of it (made by tests/pgp-backend/fixtures/make_damaged.py and make_forged.py;
# needs python3).
include(${PROJECT_SOURCE_DIR}/tests/pgp-backend/support.cmake)
add_executable(pgp_reimport_bench ${CMAKE_CURRENT_LIST_DIR}/pgp_reimport_bench.cc)
target_compile_definitions(pgp_reimport_bench PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
target_link_libraries(pgp_reimport_bench PRIVATE pgp_engine_harness tavo_pgp_core benchmark::benchmark tavo_warnings)
