// SPDX-License-Identifier: MIT
/* DLLs for the runner's plug-in loading tests:
 *   -DPROBE_DEPENDENCY   probe_dep.dll, which the plug-in below imports;
 *   (without it)         a plug-in that imports ProbeDependency and registers nothing. Linked
 *                        with probe_dep.dll it loads when that DLL sits beside it; linked with an
 *                        import library of a DLL that exists nowhere (probe_absent.def), it shows
 *                        a missing dependency. */
#include <windows.h>

#if defined(PROBE_DEPENDENCY)
__declspec(dllexport) int ProbeDependency(void) {
  return 1;
}
#else
__declspec(dllimport) int ProbeDependency(void);

/* Exported as _AvisynthPluginInit@4 through dll_probe.def. */
const char* __stdcall AvisynthPluginInit(void* env) {
  (void)env;
  return ProbeDependency() ? "probe" : "probe";
}
#endif
