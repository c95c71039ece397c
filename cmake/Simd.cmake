# Instruction-set code: each variant's sources form their own object library, built with that
# instruction set's flags and nothing else; the scalar units and the rest of the project get
# none of them. On a non-x86 target no such library exists and the build is scalar only.
include_guard(GLOBAL)

set(VELMOR_X86 OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^([xX]86_64|AMD64|amd64|i[3-6]86|x86|X86)$")
  set(VELMOR_X86 ON)
endif()

# velmor_isa_objects(<target> <sse2|avx2> <sources>...): an object library of one instruction set.
function(velmor_isa_objects target isa)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(isa STREQUAL "sse2")
    target_compile_options(${target} PRIVATE -msse2)
  elseif(isa STREQUAL "avx2")
    target_compile_options(${target} PRIVATE -mavx2)
  else()
    message(FATAL_ERROR "velmor_isa_objects: unknown instruction set ${isa}")
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # 32-bit Windows hosts call with a 4-byte aligned stack: realign where vectors are spilled.
    target_compile_options(${target} PRIVATE -mstackrealign)
  endif()
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  velmor_warnings(${target})
endfunction()

# velmor_add_isa_variants(<library> SSE2 <sources>... AVX2 <sources>...): builds the variants and
# puts their objects into <library>, which then defines VELMOR_X86_KERNELS (SSE2 built) and
# VELMOR_AVX2_KERNELS (AVX2 built) for its users. A 32-bit MinGW build keeps to SSE2: GCC cannot be
# trusted to align 32-byte spills on that ABI's 4-byte aligned stack; clang (the MSVC-mode build)
# realigns them.
function(velmor_add_isa_variants library)
  if(NOT VELMOR_X86)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SSE2;AVX2" ${ARGN})
  velmor_isa_objects(${library}_sse2 sse2 ${ARG_SSE2})
  target_sources(${library} PRIVATE $<TARGET_OBJECTS:${library}_sse2>)
  target_compile_definitions(${library} PUBLIC VELMOR_X86_KERNELS=1)
  if(NOT (WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
    velmor_isa_objects(${library}_avx2 avx2 ${ARG_AVX2})
    target_sources(${library} PRIVATE $<TARGET_OBJECTS:${library}_avx2>)
    target_compile_definitions(${library} PUBLIC VELMOR_AVX2_KERNELS=1)
  endif()
endfunction()
