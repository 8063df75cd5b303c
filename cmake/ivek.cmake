# Helpers shared by every library folder.

# ivek_test(<name> [THREADS] [LINUX] SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# A GoogleTest executable registered with CTest, its cases discovered at test time. THREADS marks
# a test that runs code on more than one thread (a runtime, sockets, timers): only those are built
# and run under ThreadSanitizer (target `threaded-tests`, label `threads`), since a race needs
# threads to show and the rest only cost build time there. LINUX marks a test whose peers are Linux
# programs (an OpenSSL or unbound server, tshark, the MaxMind writer) or Linux calls: the Windows
# build leaves it out.
function(ivek_test name)
  cmake_parse_arguments(T "THREADS;LINUX" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT IVEK_TESTS OR (T_LINUX AND WIN32))
    return()
  endif()
  if(T_THREADS)
    list(APPEND T_LABELS threads)
    set_property(GLOBAL APPEND PROPERTY IVEK_THREADED_TESTS ${name})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(properties ENVIRONMENT "IVEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # An empty LABELS value would be dropped and shift the next property into its place.
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (wine) every process start is costly: one test per program, not per case.
    # The test's own sources are optimised lightly: they build in about half the time, and the
    # code under test is the optimised code the programs ship. (Not -O0: mingw-w64's g++ 12 then
    # emits std::type_info::operator== out of line, which clashes with libstdc++'s own copy.)
    target_compile_options(${name} PRIVATE -O1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  endif()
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

# ivek_group_targets(): after every library folder is added, `fuzzers` builds every libFuzzer
# target and `threaded-tests` every THREADS test with the programs the end-to-end tests start.
function(ivek_group_targets)
  get_property(fuzzers GLOBAL PROPERTY IVEK_FUZZERS)
  if(fuzzers)
    add_custom_target(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
  get_property(threaded GLOBAL PROPERTY IVEK_THREADED_TESTS)
  if(threaded)
    add_custom_target(threaded-tests)
    add_dependencies(threaded-tests ${threaded} ivek-client ivek-ctl)
    if(TARGET ivek-server)
      add_dependencies(threaded-tests ivek-server)
    endif()
  endif()
endfunction()

include(GoogleTest)
