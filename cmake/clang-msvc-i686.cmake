# SPDX-License-Identifier: MIT
# Cross-compiling the parts of the 32-bit Windows build that speak the MSVC C++ ABI (the plug-in
# DLL, the runner's plug-in layer, the test host) with clang and lld-link, without any of
# Microsoft's headers or libraries: clang's own headers, the stand-ins in msvc/include and import
# libraries that llvm-dlltool makes from msvc/lib/*.def. Only those targets exist in this build.
# No C runtime startup code runs in its DLLs and programs, so their code has no static
# constructors (scripts/test-windows.sh checks).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELMOR_MSVC_ABI ON)

set(VELMOR_MSVC_TRIPLE i686-pc-windows-msvc)
find_program(CMAKE_C_COMPILER NAMES clang clang-14 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ clang++-14 REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
find_program(VELMOR_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${VELMOR_MSVC_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VELMOR_MSVC_TRIPLE})

# No C runtime startup code or import library of Microsoft's to test-link against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# The C runtime is msvcrt.dll through msvc/lib/msvcrt.def; no /DEFAULTLIB of Visual C++'s.
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

set(velmor_msvc_include ${CMAKE_CURRENT_LIST_DIR}/../msvc/include)
set(CMAKE_CXX_FLAGS_INIT "-Wno-unused-command-line-argument -nostdlibinc -isystem ${velmor_msvc_include} -fno-rtti")
set(CMAKE_C_FLAGS_INIT "-Wno-unused-command-line-argument -nostdlibinc -isystem ${velmor_msvc_include}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,/nodefaultlib -Wl,/safeseh")
endforeach()
