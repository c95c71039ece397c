// SPDX-License-Identifier: MIT
#include "host/plugin_loader.h"

#include <new>

#include "host/environment.h"

#if defined(_WIN32)
#include <windows.h>

#include "host/platform/windows_dll.h"
#else
#include <dlfcn.h>
#endif

namespace velmor::host {

// Opens a plug-in's library, finds its entry point and wraps the clips it makes. Open, the
// destructor and RunEntry exist once per platform: Open hands out a PluginLibrary only after the
// entry point was found, and the destructor unloads the module. Windows runs the entry through
// foreign_, other systems call it directly. Each FilterClip shares ownership of its library.
const char* PluginEntryName() {
#if defined(_WIN32) && !defined(_WIN64)
  // A 32-bit __stdcall export carries a leading underscore and its argument bytes: one pointer
  // makes "@4".
  return "_AvisynthPluginInit@4";
#else
  return "AvisynthPluginInit";
#endif
}

#if defined(_WIN32)

std::shared_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string& error) {
  HMODULE module = static_cast<HMODULE>(platform::LoadDll(path, error));
  if (!module) return nullptr;
  FARPROC entry = GetProcAddress(module, PluginEntryName());
  if (!entry) {
    // No PluginLibrary owns the module yet, so no destructor would unload it.
    FreeLibrary(module);
    error = "'" + path + "' is not a plug-in: it has no " + PluginEntryName();
    return nullptr;
  }
  try {
    return std::shared_ptr<PluginLibrary>(new PluginLibrary(
        module, path,
        reinterpret_cast<AvisynthPluginInitFunc>(reinterpret_cast<void (*)()>(entry))));
  } catch (const std::bad_alloc&) {
    FreeLibrary(module);
    error = "cannot load '" + path + "': out of memory";
    return nullptr;
  }
}

PluginLibrary::~PluginLibrary() {
  FreeLibrary(static_cast<HMODULE>(handle_));
}

void PluginLibrary::RunEntry(IScriptEnvironment& env) {
  foreign_.RunEntry(entry_, env);
}

#else

std::shared_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string& error) {
  // A bare name would make dlopen search the library path; the user means a file.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves the symbols here, so a missing one fails the load instead of a later call;
  // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read once and kept: dlerror() clears the message it returns.
    const char* why = dlerror();
    error = "cannot load '" + path + "': " + (why ? why : "unknown error");
    return nullptr;
  }
  void* entry = dlsym(handle, PluginEntryName());
  if (!entry) {
    dlclose(handle);
    error = "'" + path + "' is not a plug-in: it has no " + PluginEntryName();
    return nullptr;
  }
  return std::shared_ptr<PluginLibrary>(
      new PluginLibrary(handle, path, reinterpret_cast<AvisynthPluginInitFunc>(entry)));
}

PluginLibrary::~PluginLibrary() {
  dlclose(handle_);
}

void PluginLibrary::RunEntry(IScriptEnvironment& env) {
  entry_(&env);
}

#endif

FilterClip::FilterClip(std::string name, const PClip& inner, std::shared_ptr<PluginLibrary> library)
    : library_(std::move(library)), inner_(inner), name_(std::move(name)) {}

FilterClip::~FilterClip() = default;

PVideoFrame AVS_STDCALL FilterClip::GetFrame(int n, IScriptEnvironment* env) {
  // The wrapped clip gets the caller's own env. If that is not an Environment, the cast below
  // gives null and the frame is passed on as it came.
  PVideoFrame frame = inner_->GetFrame(n, env);
  // Frames served through this host's own environment are checked before anyone sees them.
  if (auto* host = dynamic_cast<Environment*>(env)) {
    host->CheckServedFrame(name_, n, inner_->GetVideoInfo(), frame);
  }
  return frame;
}

}  // namespace velmor::host
