# What the backend's tests and its benchmarks (bench/pgp_*.cmake) share. Included from both,
# since a benchmark build leaves the tests out; the first inclusion defines the targets.
include_guard(GLOBAL)

# Plays the engine: a session record with the engine's layout, allocation functions, a
# temporary per-user directory. An object library, so that each program takes the backend's
# exports from what it links itself: the static core for tests, the shared library where a
# benchmark measures the deliverable.
add_library(pgp_engine_harness OBJECT ${CMAKE_CURRENT_LIST_DIR}/engine_harness.cc)
target_include_directories(pgp_engine_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/pgp-backend/src)
target_link_libraries(pgp_engine_harness PUBLIC GTest::gtest PRIVATE tavo_warnings)

# Certificates made with Botan, for shapes GnuPG will not make.
add_library(openpgp_cert_builder STATIC ${CMAKE_CURRENT_LIST_DIR}/cert_builder.cc)
target_include_directories(openpgp_cert_builder PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(openpgp_cert_builder PUBLIC tavo_pgp_core PRIVATE tavo_warnings)
