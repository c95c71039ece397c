// SPDX-License-Identifier: MIT
// velmor-boundary.dll: the runner's side of the plug-in interface in the MSVC C++ ABI. Plug-ins
// see an IScriptEnvironment and the runner's clips as objects of this ABI; their script errors
// are this ABI's exceptions, caught here and handed to the runner as text (see boundary.h).
#define VELMOR_BUILDING_BOUNDARY
#include "host/boundary/boundary.h"

#include <stdarg.h>
#include <stdio.h>
#include <new>

namespace {

constexpr const char* kUnknownError = "a plug-in raised an exception that is not a script error";

[[noreturn]] void Raise(const char* message) {
  throw AvisynthError(message);
}

void RaiseIf(const char* message) {
  if (message) Raise(message);
}

}  // namespace

struct BoundaryEnv final : public IScriptEnvironment {
  explicit BoundaryEnv(const BoundaryHostCalls* hostCalls) : calls(hostCalls) {}

  long AVS_STDCALL GetCPUFlags() override { return calls->cpuFlags(host); }

  char* AVS_STDCALL SaveString(const char* s, int length) override {
    char* saved = nullptr;
    RaiseIf(calls->saveString(host, s, length, &saved));
    return saved;
  }

  [[noreturn]] void ThrowError(const char* fmt, ...) override {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    _vsnprintf(text, sizeof text - 1, fmt ? fmt : "", args);
    va_end(args);
    text[sizeof text - 1] = '\0';
    char* saved = nullptr;
    RaiseIf(calls->saveString(host, text, -1, &saved));
    Raise(saved);
  }

  void AVS_STDCALL AddFunction(const char* name, const char* params, ApplyFunc apply,
                               void* userData) override {
    RaiseIf(calls->addFunction(host, name, params, reinterpret_cast<void*>(apply), userData));
  }

  bool AVS_STDCALL FunctionExists(const char* name) override {
    return calls->functionExists(host, name) != 0;
  }

  PVideoFrame AVS_STDCALL NewVideoFrame(const VideoInfo& vi, int align) override {
    PVideoFrame frame;
    RaiseIf(calls->newVideoFrame(host, &vi, align, &frame));
    return frame;
  }

  bool AVS_STDCALL MakeWritable(PVideoFrame* pvf) override {
    int copied = 0;
    RaiseIf(calls->makeWritable(host, pvf, &copied));
    return copied != 0;
  }

  const BoundaryHostCalls* const calls;
  BoundaryHostEnv* host = nullptr;  // the runner's environment of the call in progress
};

namespace {

// Makes host the environment that env forwards to for the length of one call into a plug-in;
// calls nest (a plug-in's filter asks a host clip, which asks another plug-in filter).
class CallScope {
 public:
  CallScope(BoundaryEnv* env, BoundaryHostEnv* host) : env_(env), previous_(env->host) {
    env_->host = host;
  }
  ~CallScope() { env_->host = previous_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  BoundaryEnv* env_;
  BoundaryHostEnv* previous_;
};

// A runner's clip, as a plug-in sees it.
class HostClipProxy final : public IClip {
 public:
  HostClipProxy(const BoundaryHostCalls* calls, BoundaryHostClip* clip)
      : calls_(calls), clip_(clip) {
    calls_->clipVideoInfo(clip_, &vi_);
  }
  ~HostClipProxy() override { calls_->clipRelease(clip_); }

  int AVS_STDCALL GetVersion() override { return calls_->clipVersion(clip_); }
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame;
    RaiseIf(calls_->clipGetFrame(HostOf(env), clip_, n, &frame));
    return frame;
  }
  bool AVS_STDCALL GetParity(int n) override { return calls_->clipGetParity(clip_, n) != 0; }
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment* env) override {
    RaiseIf(calls_->clipGetAudio(HostOf(env), clip_, buf, start, count));
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  // Plug-ins pass on the environment they were given, which is always one of this layer's.
  static BoundaryHostEnv* HostOf(IScriptEnvironment* env) {
    return static_cast<BoundaryEnv*>(env)->host;
  }

  const BoundaryHostCalls* calls_;
  BoundaryHostClip* clip_;
  VideoInfo vi_;
};

PClip& PluginClip(BoundaryPluginClip* clip) {
  return *reinterpret_cast<PClip*>(clip);
}

// Runs one call into plug-in code; what it raises comes back as its message.
template <class Call>
const char* Guarded(Call call) {
  try {
    call();
    return nullptr;
  } catch (const AvisynthError& error) {
    return error.msg ? error.msg : "unknown error";
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (...) {
    return kUnknownError;
  }
}

}  // namespace

extern "C" {

BoundaryEnv* boundary_env_new(const BoundaryHostCalls* calls) noexcept {
  return new (std::nothrow) BoundaryEnv(calls);
}

void boundary_env_delete(BoundaryEnv* env) noexcept {
  delete env;
}

const char* boundary_call_entry(BoundaryEnv* env, BoundaryHostEnv* host, void* entry,
                                const char** result) noexcept {
  const CallScope scope(env, host);
  return Guarded([&] { *result = reinterpret_cast<AvisynthPluginInitFunc>(entry)(env); });
}

const char* boundary_call_creator(BoundaryEnv* env, BoundaryHostEnv* host, void* creator,
                                  void* userData, const BoundaryValue* args, int count,
                                  BoundaryValue* result) noexcept {
  const CallScope scope(env, host);
  *result = BoundaryValue{'v', 0, nullptr, nullptr};
  return Guarded([&] {
    AVSValue* values = new AVSValue[count > 0 ? static_cast<unsigned>(count) : 1U];
    struct Owner {
      AVSValue* values;
      ~Owner() { delete[] values; }
    } owner{values};
    for (int i = 0; i < count; ++i) {
      const BoundaryValue& arg = args[i];
      switch (arg.type) {
        case 'c': {
          BoundaryHostClip* copy = env->calls->clipCopy(static_cast<BoundaryHostClip*>(arg.clip));
          if (!copy) throw std::bad_alloc();
          auto* proxy = new (std::nothrow) HostClipProxy(env->calls, copy);
          if (!proxy) {
            env->calls->clipRelease(copy);
            throw std::bad_alloc();
          }
          values[i] = PClip(proxy);
          break;
        }
        case 'b':
          values[i] = arg.integer != 0;
          break;
        case 'i':
          values[i] = arg.integer;
          break;
        case 's':
          values[i] = arg.string;
          break;
        default:
          break;
      }
    }
    const AVSValue value =
        reinterpret_cast<ApplyFunc>(creator)(AVSValue(values, count), userData, env);
    switch (value.Type()) {
      case 'c': {
        // An empty clip passes as a null handle: the runner reports it.
        const PClip clip = value.AsClip();
        *result = {'c', 0, nullptr,
                   clip ? reinterpret_cast<BoundaryPluginClip*>(new PClip(clip)) : nullptr};
        break;
      }
      case 'b':
        *result = {'b', value.AsBool() ? 1 : 0, nullptr, nullptr};
        break;
      case 'i':
        *result = {'i', value.AsInt(), nullptr, nullptr};
        break;
      case 's':
        *result = {'s', 0, value.AsString(), nullptr};
        break;
      case 'v':
        break;
      default:
        env->ThrowError("a plug-in function returned a value of type '%c'", value.Type());
    }
  });
}

// The calls below give no message; what a plug-in raises in them is dropped at this line.
void boundary_clip_release(BoundaryPluginClip* clip) noexcept {
  Guarded([&] { delete &PluginClip(clip); });
}

int boundary_clip_version(BoundaryPluginClip* clip) noexcept {
  int version = 0;
  Guarded([&] { version = PluginClip(clip)->GetVersion(); });
  return version;
}

void boundary_clip_video_info(BoundaryPluginClip* clip, VideoInfo* vi) noexcept {
  *vi = VideoInfo{};
  Guarded([&] { *vi = PluginClip(clip)->GetVideoInfo(); });
}

const char* boundary_clip_get_frame(BoundaryEnv* env, BoundaryHostEnv* host,
                                    BoundaryPluginClip* clip, int n, PVideoFrame* frame) noexcept {
  const CallScope scope(env, host);
  return Guarded([&] { *frame = PluginClip(clip)->GetFrame(n, env); });
}

int boundary_clip_get_parity(BoundaryPluginClip* clip, int n) noexcept {
  bool parity = false;
  Guarded([&] { parity = PluginClip(clip)->GetParity(n); });
  return parity ? 1 : 0;
}

const char* boundary_clip_get_audio(BoundaryEnv* env, BoundaryHostEnv* host,
                                    BoundaryPluginClip* clip, void* buf, int start,
                                    int count) noexcept {
  const CallScope scope(env, host);
  return Guarded([&] { PluginClip(clip)->GetAudio(buf, start, count, env); });
}

}  // extern "C"
