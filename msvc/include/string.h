// SPDX-License-Identifier: MIT
// Stand-in for the C library's <string.h> (msvcrt.dll exports all of these).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* __cdecl memcpy(void* dst, const void* src, size_t size);
void* __cdecl memmove(void* dst, const void* src, size_t size);
void* __cdecl memset(void* dst, int value, size_t size);
int __cdecl memcmp(const void* a, const void* b, size_t size);
size_t __cdecl strlen(const char* s);
int __cdecl strcmp(const char* a, const char* b);
int __cdecl _stricmp(const char* a, const char* b);

#ifdef __cplusplus
}
#endif
