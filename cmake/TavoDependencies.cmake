# Debian 12 packages only. Boost must be 1.81: the unversioned Debian packages are 1.74.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED
  COMPONENTS program_options filesystem thread regex locale)
find_package(SQLite3 REQUIRED)
find_package(BZip2 REQUIRED)
find_package(ZLIB REQUIRED)
# _tavo is built for, and tested with, Debian's interpreter.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter that loads _tavo")
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BOTAN2 REQUIRED IMPORTED_TARGET botan-2)
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# Some benchmarks reuse test fixtures, so they need GoogleTest too.
if(TAVO_BUILD_TESTS OR TAVO_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(TAVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
