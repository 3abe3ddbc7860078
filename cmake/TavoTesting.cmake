# tavo_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TSAN])
# One GoogleTest executable; each test case becomes its own CTest test. TSAN marks the suite for
# the thread-sanitizer run in CI: it gets the label "tsan" and joins the target tsan_all.
include(GoogleTest)
add_custom_target(tsan_all)
function(tavo_add_gtest name)
  cmake_parse_arguments(T "TSAN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tavo_warnings)
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_all ${name})
  endif()
  set(properties ENVIRONMENT "TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(labels)
    # Test discovery splits a list of labels into stray property names, so they travel as one
    # label; `ctest -L` matches a pattern anywhere in it ("-L tsan" finds "pgp_backend:tsan").
    list(JOIN labels ":" labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
