# Helpers shared by every folder of the suite.

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()

# suite_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# Label a test "threads" when it exercises concurrency: it then also runs
# under ThreadSanitizer.
# Builds one GoogleTest program and registers it with CTest.  Tests run with
# the source folder as working directory so fixtures are found by relative path.
function(suite_test name)
  if(NOT BUILD_TESTING OR SUITE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # The ThreadSanitizer build only needs the tests that run threads.
  if(SUITE_TSAN AND NOT "threads" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# suite_fuzz(<name> SOURCES <files...> CORPUS <dir> [LIBS <targets...>]
#            [OPTIONS <libFuzzer flags...>])
# A fuzz target defines LLVMFuzzerTestOneInput.  With SUITE_FUZZ (clang) it is
# linked with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer
# (any undefined behaviour ends the run as a finding) and CTest runs it for a
# few seconds from its corpus with OPTIONS (a dictionary, -max_len); every
# such target is also listed in <build>/fuzz-targets.txt for bench/fuzz.sh.
# Otherwise it is linked with a main that replays every corpus file once, so
# the same target runs as a plain test under any compiler and sanitizer.
set(SUITE_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs in CTest")
set(SUITE_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
function(suite_fuzz name)
  if(NOT BUILD_TESTING OR SUITE_TSAN)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(SUITE_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE ${SUITE_FUZZ_FLAGS})
    target_link_options(${name} PRIVATE ${SUITE_FUZZ_FLAGS})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${SUITE_FUZZ_SECONDS}
             -timeout=10 -rss_limit_mb=2048 ${F_OPTIONS} ${work} ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
    list(JOIN F_OPTIONS " " options)
    set_property(GLOBAL APPEND PROPERTY SUITE_FUZZ_TARGETS
                 "${name}\t$<TARGET_FILE:${name}>\t${corpus}\t${options}")
  else()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS replay)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# Writes <build>/fuzz-targets.txt: one line per libFuzzer target, with
# tab-separated name, program, seed corpus and options.  Called once, after
# every folder has registered its targets.
function(suite_fuzz_list)
  get_property(targets GLOBAL PROPERTY SUITE_FUZZ_TARGETS)
  list(JOIN targets "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}\n")
endfunction()
