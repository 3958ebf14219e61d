# Test labels (ctest -L / -LE):
#   unit         no process or peer beyond the test itself; seconds
#   integration  starts a real libvirt daemon, Prometheus, or the built exporter
#   once         runs in the plain build only: tests without C++ of ours in
#                the process under test (node, promtool, shell, packaging) and
#                wall-clock tests whose C++ is already covered under the
#                sanitizers. `make test` runs the sanitizer passes with -LE once.
#
# QUORLE_SANITIZED: a sanitizer build, where ONCE tests are neither built nor
# registered.
if(QUORLE_SANITIZE OR QUORLE_TSAN)
  set(QUORLE_SANITIZED ON)
else()
  set(QUORLE_SANITIZED OFF)
endif()

# The test binaries' own files are compiled without optimisation, in every
# build type: GoogleTest's macros expand to much code that -O2 takes twice as
# long to compile, and nothing is gained, since the code under test (the
# libraries and the exporter) keeps the build type's optimisation.
set(QUORLE_TEST_CODE_OPTIONS -O0)

# The headers every test binary parses (GoogleTest, GMock and the standard
# library's heaviest), compiled once into a precompiled header that all test
# targets reuse: a test file then compiles in about half the time. Only
# system headers: a change to our own code never rebuilds it.
function(quorle_test_pch_target)
  if(TARGET quorle_test_pch)
    return()
  endif()
  add_library(quorle_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(quorle_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(quorle_test_pch PRIVATE ${QUORLE_TEST_CODE_OPTIONS})
  target_precompile_headers(quorle_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
    <future> <iostream> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <vector>)
endfunction()

# quorle_add_test(NAME <name> SOURCES <files...> LIBS <targets...>
#                 [LABELS <labels...>] [TIMEOUT <s>] [ONCE])
#
# Builds one GoogleTest binary and registers each of its test cases with
# CTest. Unit tests carry the label "unit" (the default); tests that start a
# real libvirt daemon, Prometheus or the exporter say "integration". ONCE:
# only in the plain build, labelled "once" (see above).
function(quorle_add_test)
  if(NOT QUORLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONCE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_ONCE AND QUORLE_SANITIZED)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(T_ONCE)
    list(APPEND T_LABELS once)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  quorle_test_pch_target()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${T_NAME} PRIVATE ${QUORLE_TEST_CODE_OPTIONS})
  target_precompile_headers(${T_NAME} REUSE_FROM quorle_test_pch)
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_LIST ${T_NAME}_TESTS
    DISCOVERY_TIMEOUT 60)
  # The properties are set by a file of our own that ctest reads after the
  # discovered tests: handed to the discovery as one flat list, a value that
  # is itself a list ("integration;once", the two variables) fell apart, and
  # a ONCE test lost its `once` label, its timeout and its environment.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake")
  file(WRITE "${props}"
       "foreach(t IN LISTS ${T_NAME}_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT}\n"
       "    ENVIRONMENT \"QUORLE_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUORLE_BINARY_DIR=${CMAKE_BINARY_DIR}\")\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()

# quorle_add_benchmark(NAME <name> SOURCES <files...> LIBS <targets...>)
# Declared only with QUORLE_BUILD_BENCHMARKS, and even then built only by the
# target `benchmarks` (bench/CMakeLists.txt), never by the default target.
function(quorle_add_benchmark)
  if(NOT QUORLE_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QUORLE_BENCHMARKS ${B_NAME})
endfunction()

# quorle_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...>)
# In the fuzz configuration (clang, -DQUORLE_FUZZ=ON) builds the libFuzzer
# target. In every build with tests, when fuzz-seeds/<name>/ exists, also
# builds <name>_replay (the target with an ordinary main that runs each seed
# once) and registers it as the unit test <name>_seeds, so a seed that fails
# breaks the ordinary test run, sanitizer build included, without clang.
function(quorle_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(QUORLE_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QUORLE_FUZZERS ${F_NAME})
  endif()
  set(seeds ${CMAKE_SOURCE_DIR}/fuzz-seeds/${F_NAME})
  if(QUORLE_BUILD_TESTS AND IS_DIRECTORY ${seeds})
    add_executable(${F_NAME}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/test/support/fuzz_replay.cpp)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS} Threads::Threads)
    add_test(NAME ${F_NAME}_seeds COMMAND ${F_NAME}_replay ${seeds})
    set_tests_properties(${F_NAME}_seeds PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()
