# SPDX-License-Identifier: MIT
# Cross-compiling the 32-bit Windows build with Debian's mingw-w64 (i686, POSIX threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VELMOR_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${VELMOR_MINGW_PREFIX}-gcc-posix ${VELMOR_MINGW_PREFIX}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${VELMOR_MINGW_PREFIX}-g++-posix ${VELMOR_MINGW_PREFIX}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${VELMOR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELMOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained program: the C++, GCC and threads runtimes are linked in, so velmor-run.exe
# needs no DLL beside it that Windows lacks.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
