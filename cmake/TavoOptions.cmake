# Build switches and the warning set every target of ours links.
option(TAVO_BUILD_TESTS "Build the test suite" ON)
option(TAVO_BUILD_BENCH "Build the benchmarks" OFF)
option(TAVO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(TAVO_WERROR "Treat warnings in our code as errors" OFF)
set(TAVO_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
set(TAVO_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz test runs under CTest")

add_library(tavo_warnings INTERFACE)
target_compile_options(tavo_warnings INTERFACE -Wall -Wextra $<$<BOOL:${TAVO_WERROR}>:-Werror>)

if(TAVO_SANITIZE)
  add_compile_options(-fsanitize=${TAVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TAVO_SANITIZE})
endif()

if(TAVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVO_FUZZ needs clang (CXX=clang++)")
  endif()
  # Coverage guidance for the libraries under test, not only the fuzz drivers.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
