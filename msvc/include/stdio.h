// SPDX-License-Identifier: MIT
// Stand-in for the C library's <stdio.h>: the few functions of msvcrt.dll this project uses.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _iobuf FILE;

FILE* __cdecl fopen(const char* path, const char* mode);
int __cdecl fclose(FILE* file);
size_t __cdecl fread(void* buffer, size_t size, size_t count, FILE* file);
size_t __cdecl fwrite(const void* buffer, size_t size, size_t count, FILE* file);
char* __cdecl fgets(char* buffer, int size, FILE* file);
int __cdecl fseek(FILE* file, long offset, int origin);
long __cdecl ftell(FILE* file);
int __cdecl printf(const char* format, ...);
int __cdecl puts(const char* text);
int __cdecl sscanf(const char* text, const char* format, ...);
int __cdecl fflush(FILE* file);
// msvcrt's: write at most size bytes and leave the buffer unterminated when the text is longer.
int __cdecl _vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int __cdecl _snprintf(char* buffer, size_t size, const char* format, ...);

#define SEEK_SET 0
#define SEEK_END 2

#ifdef __cplusplus
}
#endif
