# One JSON-RPC request in process (read, request handling on a test table, write), without
# parameters and with a 700 KiB attachment, at log targets None and File.
add_executable(jsonrpc_bench ${CMAKE_CURRENT_LIST_DIR}/jsonrpc_bench.cc
  ${PROJECT_SOURCE_DIR}/tests/jsonadapter/rpc/rpc_test_support.cc)
target_include_directories(jsonrpc_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/jsonadapter/rpc)
target_link_libraries(jsonrpc_bench PRIVATE tavo_jsonrpc benchmark::benchmark tavo_warnings)
