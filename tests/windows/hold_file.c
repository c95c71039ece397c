// SPDX-License-Identifier: MIT
// hold_file.exe FILE COMMAND: runs COMMAND (through cmd) while FILE is held open for reading and
// shared for reading only, as a viewer holds the file it shows; exits with COMMAND's status.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: hold_file FILE COMMAND\n");
    return 2;
  }
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "hold_file: cannot open %s (error %lu)\n", argv[1], GetLastError());
    return 2;
  }
  const int status = system(argv[2]);
  CloseHandle(file);
  return status;
}
