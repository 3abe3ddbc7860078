# The JSON reader on arbitrary bytes, and the writer on whatever it reads.
tavo_add_fuzzer(json_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cc LIBS json_spirit)
