# Build switches and the warning set every target of ours links.
option(TAVO_BUILD_TESTS "Build the test suite" ON)
option(TAVO_BUILD_BENCH "Build the benchmarks" OFF)
option(TAVO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(TAVO_WERROR "Treat warnings in our code as errors" OFF)
set(TAVO_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
set(TAVO_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz test runs under CTest")

# Every target of ours links tavo_warnings; headers of dependencies come in as system includes
# (imported targets), so only our code is held to it. TAVO_WERROR is for CI, not everyday builds.
set(tavo_cxx_warnings -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-qual
  -Wmissing-declarations -Wsuggest-override)
# GCC 12 at -O2 and above reports these on correct code, inside libstdc++'s inlined string and
# vector copies (Bugzilla 105651 for -Wrestrict); they stay warnings.
set(tavo_gcc_false_alarms -Wno-error=restrict -Wno-error=array-bounds
  -Wno-error=stringop-overread -Wno-error=stringop-overflow)
if(TAVO_SANITIZE)
  # Sanitizer code misleads -Wmaybe-uninitialized (Boost.Spirit's optional under ASan), and
  # -Wtsan only says that TSan does not model the atomic_thread_fence that Boost and Botan use.
  list(APPEND tavo_gcc_false_alarms -Wno-error=maybe-uninitialized -Wno-error=tsan)
endif()
add_library(tavo_warnings INTERFACE)
target_compile_options(tavo_warnings INTERFACE -Wall -Wextra -Wpedantic
  "$<$<COMPILE_LANGUAGE:CXX>:${tavo_cxx_warnings}>"
  # clang's -Wmissing-declarations checks something else; this is its name for GCC's check.
  "$<$<CXX_COMPILER_ID:Clang>:-Wmissing-prototypes>"
  "$<$<BOOL:${TAVO_WERROR}>:-Werror>"
  "$<$<AND:$<BOOL:${TAVO_WERROR}>,$<CXX_COMPILER_ID:GNU>>:${tavo_gcc_false_alarms}>")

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
