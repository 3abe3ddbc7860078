# Key import over arbitrary bytes into a store holding three fixed GnuPG-made keys, then search,
# export and deletion of what was imported. The fixed keys are read from the test fixtures.
tavo_add_fuzzer(pgp_import_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pgp_import_fuzz.cc LIBS tavo_pgp_core)
target_compile_definitions(pgp_import_fuzz PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
target_include_directories(pgp_import_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests/pgp-backend)
