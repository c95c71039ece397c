// SPDX-License-Identifier: MIT
// Loading plug-ins as real shared libraries, and the wrapper that keeps a plug-in loaded for as
// long as any clip it made is alive.
#pragma once

#include <memory>
#include <string>

#include "host/clip.h"
#include "plugin/avisynth.h"

#if defined(_WIN32)
#include "host/boundary/foreign_plugin.h"
#endif

namespace velmor::host {

// A loaded library; unloaded when the last owner lets go.
class PluginLibrary {
 public:
  // Loads the library and looks up its entry point. On failure returns null and sets error.
  static std::shared_ptr<PluginLibrary> Open(const std::string& path, std::string& error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& Path() const { return path_; }

  // Calls the entry point, which registers the plug-in's functions with env. On Windows the
  // plug-in speaks the MSVC C++ ABI, and the call goes through velmor-boundary.dll.
  void RunEntry(IScriptEnvironment& env);

 private:
  PluginLibrary(void* handle, std::string path, AvisynthPluginInitFunc entry)
      : handle_(handle), path_(std::move(path)), entry_(entry) {}
  void* handle_;
  std::string path_;
  AvisynthPluginInitFunc entry_;
#if defined(_WIN32)
  ForeignPlugin foreign_;
#endif
};

// The name the entry point is exported under on this platform.
const char* PluginEntryName();

// Stands between the host and a clip made by a plug-in: forwards every operation, and holds the
// plug-in's library so that the filter's code outlives the filter.
class FilterClip : public HostClip {
 public:
  FilterClip(std::string name, const PClip& inner, std::shared_ptr<PluginLibrary> library);
  ~FilterClip() override;

  int AVS_STDCALL GetVersion() override { return inner_->GetVersion(); }
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  bool AVS_STDCALL GetParity(int n) override { return inner_->GetParity(n); }
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment* env) override {
    inner_->GetAudio(buf, start, count, env);
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return inner_->GetVideoInfo(); }

  const std::string& Name() const { return name_; }

 private:
  std::shared_ptr<PluginLibrary> library_;  // declared first, so released after inner_
  PClip inner_;
  std::string name_;
};

}  // namespace velmor::host
