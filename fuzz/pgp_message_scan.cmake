# The top-level scan of incoming messages (armored or binary) and the PKESK key-ID rewrite.
tavo_add_fuzzer(pgp_message_scan_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pgp_message_scan_fuzz.cc LIBS tavo_pgp_core)
