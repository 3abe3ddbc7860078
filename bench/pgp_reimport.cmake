# Importing a clean key 1,000 times into a clean key store and into one that has taken damaged
# and forged copies of it (made by tests/pgp-backend/fixtures/make_damaged.py and make_forged.py;
# needs python3).
add_executable(pgp_reimport_bench
  ${CMAKE_CURRENT_LIST_DIR}/pgp_reimport_bench.cc
  ${PROJECT_SOURCE_DIR}/tests/pgp-backend/engine_harness.cc)
target_include_directories(pgp_reimport_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/pgp-backend)
target_compile_definitions(pgp_reimport_bench PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
target_link_libraries(pgp_reimport_bench PRIVATE tavo_pgp_core benchmark::benchmark GTest::gtest tavo_warnings)
