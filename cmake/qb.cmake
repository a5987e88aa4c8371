# Build helpers: one library per module directory, GoogleTest binaries registered with CTest,
# and Google Benchmark binaries. Sanitizers and warnings are set here for every target.

option(QB_BENCH "Build the benchmarks under bench/" OFF)
set(QB_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set_property(CACHE QB_SANITIZE PROPERTY STRINGS "" address thread)

find_program(QB_CCACHE ccache)
if(QB_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QB_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${QB_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-unused-parameter -Wno-missing-field-initializers
                    -Werror -fno-omit-frame-pointer)
# GCC 12 at -O3 (the Release build) reports -Wrestrict and -Wmaybe-uninitialized inside
# libstdc++'s std::string code after inlining (GCC bugs 105329, 105651), not in ours; the other
# builds keep both warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)
endif()
if(QB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT QB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QB_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzz build (clang only): every object gets libFuzzer's coverage hooks and ASan+UBSan; only the
# qb_fuzz targets link libFuzzer's main. Warnings are not errors here: clang's set differs from
# GCC's, which the other builds hold to.
option(QB_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(QB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QB_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Undefined behaviour stops the run, as in the ASan tree: otherwise it is only printed, and the
  # fuzzer goes on as if the input were fine.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -Wno-error)
  add_link_options(-fsanitize=address,undefined)
endif()

# qb_library(NAME SRCS ... DEPS ...): the library of one module directory.
function(qb_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SRCS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# qb_test(NAME SRCS ... DEPS ... [CONCURRENT]): a GoogleTest binary registered with CTest.
# CONCURRENT marks tests of concurrent code: the ThreadSanitizer build builds and runs only these.
function(qb_test name)
  cmake_parse_arguments(A "CONCURRENT" "" "SRCS;DEPS" ${ARGN})
  if(QB_SANITIZE STREQUAL "thread" AND NOT A_CONCURRENT)
    return()
  endif()
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(A_CONCURRENT)
    set_tests_properties(${name} PROPERTIES LABELS concurrent)
  endif()
endfunction()

# qb_fuzz(NAME SRCS ... DEPS ... CORPUS DIR TEST SRC): a libFuzzer binary over SRCS, built with
# -DQB_FUZZ=ON only, and in every build the test NAME_corpus_test, which runs the seed corpus DIR
# (QB_FUZZ_CORPUS in TEST SRC) through the same entry point.
# Run the fuzzer as `NAME -max_total_time=60 <new-corpus-dir> DIR`.
function(qb_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;TEST" "SRCS;DEPS" ${ARGN})
  qb_test(${name}_corpus_test SRCS ${A_TEST} ${A_SRCS} DEPS ${A_DEPS})
  if(TARGET ${name}_corpus_test)
    target_compile_definitions(${name}_corpus_test PRIVATE QB_FUZZ_CORPUS="${A_CORPUS}")
  endif()
  if(NOT QB_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# qb_bench(NAME SRCS ... DEPS ...): a Google Benchmark binary (built with -DQB_BENCH=ON).
function(qb_bench name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
