# Helpers shared by every library folder.

# ivek_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# A GoogleTest executable registered with CTest, its cases discovered at test time.
function(ivek_test name)
  if(NOT IVEK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(properties ENVIRONMENT "IVEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # An empty LABELS value would be dropped and shift the next property into its place.
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()

# ivek_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; only built in the fuzz preset (clang).
function(ivek_fuzzer name)
  if(NOT IVEK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY IVEK_FUZZERS ${name})
endfunction()

# ivek_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(ivek_benchmark name)
  if(NOT IVEK_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

include(GoogleTest)
