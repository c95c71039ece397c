// SPDX-License-Identifier: MIT
// The frame-server core: the environment a plug-in talks to, the table of script functions, and
// calling a function by name with script arguments.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/frame_pool.h"
#include "host/memory_budget.h"
#include "host/plugin_loader.h"
#include "host/render_stack.h"
#include "host/signature.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class CachedClip;
class SharedSources;

struct FunctionEntry {
  std::string name;  // as registered
  std::string params;
  std::vector<Parameter> signature;
  ApplyFunc apply;
  void* userData;
  std::shared_ptr<PluginLibrary> owner;  // null for the host's own functions
  // A source whose clips the run's workers share (Environment::ShareFunction).
  bool shared = false;
};

struct NamedArgument {
  std::string name;
  AVSValue value;
};

// Highest instruction set the host reports to plug-ins: the CPU levels of simd/cpu_levels.h, in
// their order, then everything the processor has.
enum class CpuLevel { kC = 0, kSse2 = 1, kAvx2 = 2, kNeon = 3, kNative = 4 };

struct EnvironmentOptions {
  bool poison = false;  // fill every new frame with poisonValue
  unsigned char poisonValue = 0xA5;
  CpuLevel cpuCap = CpuLevel::kNative;
  GuardMode guard = GuardMode::kOff;  // see host/frame_pool.h
  int frameOffset = 0;                // rows start this many bytes past a 64-byte boundary
  // The longest chain of calls a script may build: rendering a frame recurses once per call, and
  // the thread that renders has a stack of a fixed size (see host/render_stack.h).
  int maxGraphDepth = MaxGraphDepth(kDefaultThreadStackBytes);
  // The run's memory budget, shared by every environment of the run; none: no limit.
  std::shared_ptr<MemoryBudget> budget;
  // The environment's frames are made and let go of by several threads in turn (a shared source's
  // reader and converters): a reclaim from another thread only asks its pool and caches to give
  // back at their next request.
  bool sharedByThreads = false;
  // The run's sources shared by all its environments (host/sources/shared_source.h); none: every
  // environment opens its own.
  std::shared_ptr<SharedSources> sharedSources;

  // Reads VELMOR_POISON (any value but 0 turns it on, or a byte value like 0x5A),
  // VELMOR_CPU (c, sse2, avx2), VELMOR_GUARD (off, canary, flush) and VELMOR_FRAME_OFFSET
  // (0 to 56, a multiple of 8). Throws std::invalid_argument for a VELMOR_CPU, VELMOR_GUARD or
  // VELMOR_FRAME_OFFSET it cannot read: a setting asked for must not silently be off.
  static EnvironmentOptions FromProcessEnvironment();
};

// Parses "c", "sse2", "avx2", "neon" or "native".
bool ParseCpuLevel(std::string_view text, CpuLevel& level);

// The CPU levels a user may name on this build's architecture: as a usage line spells them (a
// macro, for the usage strings built from it) and in words, for messages.
#if defined(__aarch64__)
#define VELMOR_CPU_LEVEL_CHOICES "c|neon"
inline constexpr const char* kCpuLevelWords = "c or neon";
#else
#define VELMOR_CPU_LEVEL_CHOICES "c|sse2|avx2"
inline constexpr const char* kCpuLevelWords = "c, sse2 or avx2";
#endif

class Environment : public IScriptEnvironment {
 public:
  Environment();
  explicit Environment(const EnvironmentOptions& options);
  // An environment without script functions, only frames: what a shared source's clip is made
  // and called in (host/sources/shared_source.h).
  struct FramesOnly {};
  Environment(const EnvironmentOptions& options, FramesOnly);
  ~Environment() override;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // IScriptEnvironment.
  long AVS_STDCALL GetCPUFlags() override { return cpuFlags_; }
  char* AVS_STDCALL SaveString(const char* s, int length = -1) override;
  [[noreturn]] void ThrowError(const char* fmt, ...) override;
  void AVS_STDCALL AddFunction(const char* name, const char* params, ApplyFunc apply,
                               void* userData) override;
  bool AVS_STDCALL FunctionExists(const char* name) override;
  // Makes the function name, already registered, a source whose clips every environment of a run
  // shares: a call whose arguments hold no clip opens its clip once, through the run's
  // Options().sharedSources, and each environment gets a handle to it. Without shared sources it
  // behaves as registered. A plug-in registering the same name later replaces it with a function
  // of its own, which is not shared.
  void ShareFunction(std::string_view name);
  PVideoFrame AVS_STDCALL NewVideoFrame(const VideoInfo& vi, int align = 8) override;
  bool AVS_STDCALL MakeWritable(PVideoFrame* pvf) override;

  // Loads a plug-in and runs its entry point, which registers its functions. Raises a script
  // error (AvisynthError) when the file is not a loadable plug-in.
  void LoadPlugin(const std::string& path);

  const FunctionEntry* FindFunction(std::string_view name) const;

  // Calls a script function: binds the arguments to its signature (a wrong count, type or name
  // is a script error naming the function), calls it, and returns its value. A clip comes back
  // behind a frame cache (host/frame_cache.h); one made by a plug-in is wrapped as well, so that
  // the plug-in stays loaded while the clip lives. A call that would make the graph deeper than
  // Options().maxGraphDepth is a script error naming the limit.
  AVSValue Invoke(std::string_view name, const std::vector<AVSValue>& positional,
                  const std::vector<NamedArgument>& named = {});

  // What the host checks after a filter served frame n: a frame of the clip's geometry, made by
  // this environment, and, with guarded frames, every canary of the pool intact. A failed check
  // is a script error naming the filter (and the frame, for a damaged canary).
  void CheckServedFrame(const std::string& filter, int n, const VideoInfo& vi,
                        const PVideoFrame& frame);

  // A raw frame of the given geometry, for the host's own sources.
  PVideoFrame NewFrame(int rowSize, int height) { return pool_.NewFrame(rowSize, height); }
  // The same, for rows that hold a frame of vi, as a budget error names it.
  PVideoFrame NewFrame(int rowSize, int height, const VideoInfo& shown) {
    return pool_.NewFrame(rowSize, height, &shown);
  }

  FramePool& Frames() { return pool_; }
  const FramePool& Frames() const { return pool_; }
  const EnvironmentOptions& Options() const { return options_; }

  // Plug-in libraries this environment loaded (each also held by the clips it made).
  std::size_t LoadedPlugins() const { return plugins_.size(); }

  // The frame caches of the clips made here; DropCachedFrames empties them all.
  void AddCache(CachedClip* cache) { caches_.insert(cache); }
  void RemoveCache(CachedClip* cache) { caches_.erase(cache); }
  void DropCachedFrames();

 private:
  [[noreturn]] void Raise(const std::string& message);

  EnvironmentOptions options_;
  long cpuFlags_;
  FramePool pool_;
  std::deque<std::string> strings_;
  std::map<std::string, FunctionEntry> functions_;  // by lower-case name
  std::vector<std::shared_ptr<PluginLibrary>> plugins_;
  std::shared_ptr<PluginLibrary> loading_;  // the plug-in whose entry point is running
  std::unordered_set<CachedClip*> caches_;
};

// The host's own script functions (sources, LoadPlugin); registered by every Environment.
void RegisterBuiltins(Environment& env);

}  // namespace velmor::host
