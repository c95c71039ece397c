// SPDX-License-Identifier: MIT
// The plug-in's one export: registers the two script functions with the host.
#include "masked_mix/masked_mix.h"
#include "motion_mask/velmor.h"
#include "plugin/avisynth.h"

#if defined(_WIN32)
// Loading and unloading run nothing of the plug-in's own. (The types are windows.h's HINSTANCE,
// DWORD, LPVOID and BOOL, spelled out so that no Windows headers are needed.)
extern "C" int __stdcall DllMain(void*, unsigned long, void*) {
  return 1;
}

// Exported through exports.def, under its decorated stdcall name only.
#define VELMOR_ENTRY
#else
#define VELMOR_ENTRY AVS_EXPORT
#endif

extern "C" VELMOR_ENTRY const char* AVS_STDCALL AvisynthPluginInit(IScriptEnvironment* env) {
  env->AddFunction("Velmor", "c[mode]i[strength]i[denoise]b[fast]b", velmor::Create_Velmor,
                   nullptr);
  env->AddFunction("MaskedMix", "ccc", velmor::Create_MaskedMix, nullptr);
  return nullptr;
}
