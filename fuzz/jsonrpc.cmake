# JSON-RPC requests from bytes: reader, request handling on a test table, writer, log lines.
tavo_add_fuzzer(jsonrpc_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jsonrpc_fuzz.cc
          ${PROJECT_SOURCE_DIR}/tests/jsonadapter/rpc/rpc_test_support.cc
  LIBS tavo_jsonrpc)
target_include_directories(jsonrpc_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests/jsonadapter/rpc)
