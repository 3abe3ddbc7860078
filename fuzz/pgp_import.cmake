# Key import over arbitrary bytes, then search, export and deletion of what was imported.
tavo_add_fuzzer(pgp_import_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pgp_import_fuzz.cc LIBS tavo_pgp_core)
