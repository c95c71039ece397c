// SPDX-License-Identifier: MIT
// Stand-in for the C library's <stdlib.h> in builds against msvcrt.dll without Microsoft's
// headers: only what this project and the compiler's own headers use.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* __cdecl malloc(size_t size);
void __cdecl free(void* block);
void* __cdecl _aligned_malloc(size_t size, size_t alignment);
void __cdecl _aligned_free(void* block);
int __cdecl abs(int value);
long __cdecl labs(long value);
__declspec(noreturn) void __cdecl exit(int status);
__declspec(noreturn) void __cdecl abort(void);

#ifdef __cplusplus
}
#endif
