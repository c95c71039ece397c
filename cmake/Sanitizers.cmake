# SPDX-License-Identifier: MIT
# AddressSanitizer with UndefinedBehaviorSanitizer for every target, the plug-in module included.
# Any finding stops the program (no recovery), and misaligned accesses count as findings.
option(VELMOR_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(VELMOR_SANITIZE_FLAGS -fsanitize=address,undefined -fsanitize=alignment
                          -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The libFuzzer targets (fuzz/) need clang and the sanitizers; every other target then gets the
# fuzzer's coverage instrumentation too (the sanitizer runtime answers its hooks outside a fuzzer),
# so one build serves both the sanitized test run and the fuzzers.
option(VELMOR_FUZZ "Build the libFuzzer targets (clang; implies VELMOR_SANITIZE)" OFF)
if(VELMOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMOR_FUZZ needs clang (CXX=clang++)")
  endif()
  set(VELMOR_SANITIZE ON CACHE BOOL "" FORCE)
endif()

if(VELMOR_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "VELMOR_SANITIZE needs g++ or clang")
  endif()
  add_compile_options(${VELMOR_SANITIZE_FLAGS} -g)
  add_link_options(${VELMOR_SANITIZE_FLAGS})
endif()
if(VELMOR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# ThreadSanitizer, for the engine's tests (tests/run_tsan.sh): the workers, the shared sources and
# their locks. It cannot be combined with AddressSanitizer.
option(VELMOR_TSAN "Build everything with ThreadSanitizer" OFF)
if(VELMOR_TSAN)
  if(VELMOR_SANITIZE OR MSVC)
    message(FATAL_ERROR "VELMOR_TSAN needs g++ or clang, without VELMOR_SANITIZE")
  endif()
  add_compile_options(-fsanitize=thread -g -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Whether a shared module may be linked with -Wl,--no-undefined. clang links the sanitizer
# runtimes into executables only and leaves a module's references to them for the host
# executable to satisfy when it loads the module; g++ links the shared runtimes into both.
if((VELMOR_SANITIZE OR VELMOR_TSAN) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VELMOR_MODULE_NO_UNDEFINED OFF)
else()
  set(VELMOR_MODULE_NO_UNDEFINED ON)
endif()
