// SPDX-License-Identifier: MIT
// The 32-bit Windows runner's side of velmor-boundary.dll (boundary.h): plug-ins there speak the
// MSVC C++ ABI, this host GCC's, so every call between them goes through the layer in that DLL.
#pragma once

#include <deque>

#include "plugin/avisynth.h"

struct BoundaryEnv;

namespace velmor::host {

// The layer's environment for one loaded plug-in library, and the creators it registered.
class ForeignPlugin {
 public:
  ForeignPlugin();  // throws std::bad_alloc
  ~ForeignPlugin();
  ForeignPlugin(const ForeignPlugin&) = delete;
  ForeignPlugin& operator=(const ForeignPlugin&) = delete;

  // Runs the plug-in's entry point. The functions it registers join env as functions of this
  // host that call the plug-in's creators through the layer and give back clips of this host.
  // Raises a script error (AvisynthError) for any error the entry raised.
  void RunEntry(AvisynthPluginInitFunc entry, IScriptEnvironment& env);

  // A creator the plug-in registered: what the function's user data points at.
  struct Creator {
    ForeignPlugin* plugin;
    void* apply;  // the plug-in's ApplyFunc, in its ABI
    void* userData;
  };
  Creator& AddCreator(void* apply, void* userData);
  BoundaryEnv* Layer() const { return layer_; }

 private:
  BoundaryEnv* layer_;
  std::deque<Creator> creators_;  // stable addresses
};

}  // namespace velmor::host
