# SPDX-License-Identifier: MIT
# Build modes for the fuzz targets, included by the top-level CMakeLists before any target.
#   CORVEK_FUZZ=ON      (clang): every object gets the fuzzer's coverage instrumentation with
#                       ASan and UBSan; the fuzz targets link libFuzzer.
#   CORVEK_COVERAGE=ON  (clang): source-based coverage; the fuzz targets are replay programs
#                       whose runs llvm-cov reports on.
option(CORVEK_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
option(CORVEK_COVERAGE "Instrument for llvm-cov source coverage (clang)" OFF)

if((CORVEK_FUZZ OR CORVEK_COVERAGE) AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CORVEK_FUZZ and CORVEK_COVERAGE need clang (CXX=clang++-14)")
endif()
if(CORVEK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # As the sanitizer tree: -O1 keeps the reports exact and line tables (-g1) give a crash's
  # file and line; the tree compiles in about two thirds of the time.
  add_compile_options(-O1 -g1)
endif()
if(CORVEK_COVERAGE)
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()
