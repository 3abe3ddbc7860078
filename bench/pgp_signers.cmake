# What checking the signatures of 1 MiB of detached signature costs: by the most expensive keys
# the backend accepts, against the same by one Ed25519 key.
include(${PROJECT_SOURCE_DIR}/tests/pgp-backend/support.cmake)
add_executable(pgp_signers_bench ${CMAKE_CURRENT_LIST_DIR}/pgp_signers_bench.cc)
target_link_libraries(pgp_signers_bench PRIVATE pgp_engine_harness openpgp_cert_builder tavo_pgp_core
  benchmark::benchmark tavo_warnings)
