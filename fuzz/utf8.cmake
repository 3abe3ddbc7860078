# The UTF-8 decoder (and the normaliser on what it accepts) against a reference check.
tavo_add_fuzzer(utf8_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_fuzz.cc LIBS tavo_utf8)
