# Certificate layer: ASCII armor, packet framing and the certificate parser.
tavo_add_fuzzer(openpgp_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/openpgp_fuzz.cc LIBS tavo_pgp_core)
