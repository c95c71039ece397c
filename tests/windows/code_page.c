// SPDX-License-Identifier: MIT
/* Prints the ANSI code page Wine gives a process, so the tests know which one they ran under. */
#include <stdio.h>
#include <windows.h>

int main(void) {
  printf("%u\n", GetACP());
  return 0;
}
