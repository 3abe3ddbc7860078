# pgp_decrypt_and_verify and pgp_verify_text over arbitrary bytes, with a fixed key store of
# GnuPG-made keys read from the test fixtures.
tavo_add_fuzzer(pgp_decrypt_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pgp_decrypt_fuzz.cc LIBS tavo_pgp_core)
target_compile_definitions(pgp_decrypt_fuzz PRIVATE
  TAVO_OPENPGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/pgp-backend/fixtures")
target_include_directories(pgp_decrypt_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests/pgp-backend)
