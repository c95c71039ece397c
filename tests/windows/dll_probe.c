/* DLLs for the runner's plug-in loading tests, built three ways:
 *   -DPROBE_DEPENDENCY   probe_dep.dll, which the plug-in imports;
 *   (neither)            a plug-in that imports probe_dep.dll and registers nothing;
 * linked against an import library of a DLL that exists nowhere, the plug-in shows a missing
 * dependency. */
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
