# SPDX-License-Identifier: MIT
# Instruction-set code: each variant's sources form their own object library, built with that
# instruction set's flags and nothing else; the scalar units and the rest of the project get
# none of them. On AArch64 the NEON variants need no flags (Advanced SIMD is part of the base
# instruction set) but keep to their own units all the same. On any other target no such library
# exists and the build is scalar only.
include_guard(GLOBAL)

set(VELMOR_X86 OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^([xX]86_64|AMD64|amd64|i[3-6]86|x86|X86)$")
  set(VELMOR_X86 ON)
endif()
set(VELMOR_NEON OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(VELMOR_NEON ON)
endif()
# A 32-bit MinGW build keeps to SSE2: GCC cannot be trusted to align 32-byte spills on that ABI's
# 4-byte aligned stack; clang (the MSVC-mode build) realigns them.
set(VELMOR_AVX2 ${VELMOR_X86})
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VELMOR_AVX2 OFF)
endif()

# velmor_isa_definitions(<target>): <target> and its users see VELMOR_X86_KERNELS (SSE2 variants
# built), VELMOR_AVX2_KERNELS (AVX2 variants built) and VELMOR_NEON_KERNELS (NEON variants built).
function(velmor_isa_definitions target)
  if(VELMOR_X86)
    target_compile_definitions(${target} PUBLIC VELMOR_X86_KERNELS=1)
  endif()
  if(VELMOR_AVX2)
    target_compile_definitions(${target} PUBLIC VELMOR_AVX2_KERNELS=1)
  endif()
  if(VELMOR_NEON)
    target_compile_definitions(${target} PUBLIC VELMOR_NEON_KERNELS=1)
  endif()
endfunction()

# velmor_isa_objects(<target> <sse2|avx2|neon> <sources>...): an object library of one instruction
# set.
function(velmor_isa_objects target isa)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(isa STREQUAL "sse2")
    target_compile_options(${target} PRIVATE -msse2)
  elseif(isa STREQUAL "avx2")
    target_compile_options(${target} PRIVATE -mavx2)
  elseif(isa STREQUAL "neon")
    # The base AArch64 instruction set: no flag of its own.
  else()
    message(FATAL_ERROR "velmor_isa_objects: unknown instruction set ${isa}")
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # 32-bit Windows hosts call with a 4-byte aligned stack: realign where vectors are spilled.
    target_compile_options(${target} PRIVATE -mstackrealign)
  endif()
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  velmor_isa_definitions(${target})
  velmor_warnings(${target})
endfunction()

# velmor_add_isa_variants(<library> SSE2 <sources>... AVX2 <sources>... NEON <sources>...): builds
# the variants the target has (see VELMOR_AVX2, VELMOR_NEON) and puts their objects into <library>.
function(velmor_add_isa_variants library)
  cmake_parse_arguments(ARG "" "" "SSE2;AVX2;NEON" ${ARGN})
  if(VELMOR_NEON)
    velmor_isa_objects(${library}_neon neon ${ARG_NEON})
    target_sources(${library} PRIVATE $<TARGET_OBJECTS:${library}_neon>)
  endif()
  if(NOT VELMOR_X86)
    return()
  endif()
  velmor_isa_objects(${library}_sse2 sse2 ${ARG_SSE2})
  target_sources(${library} PRIVATE $<TARGET_OBJECTS:${library}_sse2>)
  if(VELMOR_AVX2)
    velmor_isa_objects(${library}_avx2 avx2 ${ARG_AVX2})
    target_sources(${library} PRIVATE $<TARGET_OBJECTS:${library}_avx2>)
  endif()
endfunction()
