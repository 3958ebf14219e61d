# quorle_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
#
# Builds one GoogleTest binary and registers each of its test cases with
# CTest. Unit tests carry the label "unit"; tests that start a real libvirt
# daemon or Prometheus carry "integration".
function(quorle_add_test)
  if(NOT QUORLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "QUORLE_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUORLE_BINARY_DIR=${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# quorle_add_benchmark(NAME <name> SOURCES <files...> LIBS <targets...>)
function(quorle_add_benchmark)
  if(NOT QUORLE_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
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
