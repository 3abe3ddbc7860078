# The engine stand-in runs on the OpenPGP backend unless TAVO_ENGINE_OPENPGP is "0". A folder
# whose suites are written against its echoes calls tavo_tests_echo_engine() at its top: every
# test of that folder, also those added further down, then runs in echo mode, unless it sets
# TAVO_ENGINE_OPENPGP in its own ENVIRONMENT or ENVIRONMENT_MODIFICATION. A macro, so that
# tavo_add_gtest sees the switch in the folder.
macro(tavo_tests_echo_engine)
  set(TAVO_TESTS_ECHO_ENGINE ON)
  cmake_language(DEFER CALL _tavo_echo_engine_tests)
endmacro()

# Runs at the end of the folder that asked for echo mode, when all of its tests exist.
function(_tavo_echo_engine_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_property(env TEST ${test} PROPERTY ENVIRONMENT)
    get_property(changes TEST ${test} PROPERTY ENVIRONMENT_MODIFICATION)
    if(NOT "${env};${changes}" MATCHES "(^|;)TAVO_ENGINE_OPENPGP=")
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT TAVO_ENGINE_OPENPGP=0)
    endif()
  endforeach()
endfunction()

# tavo_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TSAN] [LIBC_ALLOC])
# One GoogleTest executable; each test case becomes its own CTest test. TSAN marks the suite for
# the thread-sanitizer run in CI: it gets the label "tsan" and joins the target tsan_all.
# LIBC_ALLOC marks a suite that needs the C library's allocator, which AddressSanitizer and
# ThreadSanitizer replace (its tests skip under them): it gets the label "libc_alloc" and joins
# the target libc_alloc_all, which CI builds and runs under UndefinedBehaviorSanitizer alone.
include(GoogleTest)
add_custom_target(tsan_all)
add_custom_target(libc_alloc_all)
function(tavo_add_gtest name)
  cmake_parse_arguments(T "TSAN;LIBC_ALLOC" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tavo_warnings)
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_all ${name})
  endif()
  if(T_LIBC_ALLOC)
    list(APPEND labels libc_alloc)
    add_dependencies(libc_alloc_all ${name})
  endif()
  set(properties ENVIRONMENT "TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(TAVO_TESTS_ECHO_ENGINE)
    # Discovered tests exist only when CTest runs, out of reach of tavo_tests_echo_engine's pass.
    list(APPEND properties ENVIRONMENT_MODIFICATION "TAVO_ENGINE_OPENPGP=set:0")
  endif()
  if(labels)
    # Test discovery splits a list of labels into stray property names, so they travel as one
    # label; `ctest -L` matches a pattern anywhere in it ("-L tsan" finds "pgp_backend:tsan").
    list(JOIN labels ":" labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# tavo_add_link_alone(LIB): the program link_alone_LIB holds every object of the static library
# LIB and links nothing else but what LIB declares it needs, so an object that refers to a
# definition found only in a library above it fails the build; the CTest test of the same name
# runs the program (static initialisers included).
function(tavo_add_link_alone lib)
  set(main ${PROJECT_BINARY_DIR}/tests/link_alone_main.cc)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(link_alone_${lib} ${main})
  target_link_libraries(link_alone_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  add_test(NAME link_alone_${lib} COMMAND link_alone_${lib})
endfunction()
