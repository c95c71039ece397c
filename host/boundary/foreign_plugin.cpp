// SPDX-License-Identifier: MIT
#include "host/boundary/foreign_plugin.h"

#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "host/boundary/boundary.h"
#include "host/clip.h"

namespace velmor::host {
namespace {

// What the layer's calls back are about: the environment of the call in progress, and the
// plug-in it is for.
struct CallContext {
  // The environment the runner was given for the call in progress. Each call into the layer builds
  // its own context on the stack, so a handle made from it is valid only until that call returns.
  IScriptEnvironment* env;
  ForeignPlugin* plugin;
};

// Undoes the cast made by Handle. BoundaryHostEnv has no definition behind it here; the pointer is
// simply the address of a CallContext.
CallContext& Context(BoundaryHostEnv* host) {
  return *reinterpret_cast<CallContext*>(host);
}

BoundaryHostEnv* Handle(CallContext& context) {
  return reinterpret_cast<BoundaryHostEnv*>(&context);
}

// A host clip handle is the address of a PClip object, not of the clip itself, so copying or
// deleting that PClip takes or drops one reference.
PClip& HostClipOf(BoundaryHostClip* clip) {
  return *reinterpret_cast<PClip*>(clip);
}

// Runs host code for the layer: what it raises comes back as text, kept by env.
template <class Call>
const char* Guarded(IScriptEnvironment* env, Call call) noexcept {
  // This function is noexcept, so an exception that got past these handlers would end the process
  // instead of reaching the layer.
  try {
    call();
    return nullptr;
  } catch (const AvisynthError& error) {
    // The pointer is passed on without a copy, so the text has to outlive the error object that
    // carried it.
    return error.msg ? error.msg : "unknown error";
  } catch (const std::exception& error) {
    // what() belongs to the exception and goes away with it, hence the copy into env. That copy
    // can itself throw, in which case a literal is returned.
    try {
      return env->SaveString(error.what());
    } catch (...) {
      return "out of memory";
    }
  } catch (...) {
    return "unknown error";
  }
}

// A message from the layer, raised as this host's script error.
[[noreturn]] void Raise(IScriptEnvironment& env, const char* message) {
  // Copied because the layer's text lasts only as long as the layer's environment, while the
  // script error belongs to env.
  throw AvisynthError(env.SaveString(message));
}

// A clip a plug-in made, as this host sees it.
class ForeignClip : public HostClip {
 public:
  // Takes over the caller's reference once construction succeeds. If it throws, the destructor
  // does not run and the reference is still the caller's to release.
  ForeignClip(ForeignPlugin& plugin, BoundaryPluginClip* clip) : plugin_(plugin), clip_(clip) {
    boundary_clip_video_info(clip_, &vi_);
  }
  ~ForeignClip() override { boundary_clip_release(clip_); }

  int AVS_STDCALL GetVersion() override { return boundary_clip_version(clip_); }
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    // Built afresh for each request, so callbacks made while the frame is produced reach the env
    // of this request rather than the one the clip was created with.
    CallContext context{env, &plugin_};
    PVideoFrame frame;
    if (const char* error =
            boundary_clip_get_frame(plugin_.Layer(), Handle(context), clip_, n, &frame)) {
      Raise(*env, error);
    }
    return frame;
  }
  bool AVS_STDCALL GetParity(int n) override { return boundary_clip_get_parity(clip_, n) != 0; }
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment* env) override {
    CallContext context{env, &plugin_};
    if (const char* error =
            boundary_clip_get_audio(plugin_.Layer(), Handle(context), clip_, buf, start, count)) {
      Raise(*env, error);
    }
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  ForeignPlugin& plugin_;  // outlived by the library's FilterClip that wraps this clip
  BoundaryPluginClip* clip_;
  VideoInfo vi_{};
};

// The host function a plug-in's creator is registered as.
AVSValue CallCreator(AVSValue args, void* userData, IScriptEnvironment* env) {
  const ForeignPlugin::Creator& creator = *static_cast<ForeignPlugin::Creator*>(userData);
  // Owns the handles lent to the layer for this call. Each PClip is allocated separately, so the
  // addresses stored in values stay put when the vector grows. All are destroyed on return or
  // throw; keeping a clip longer takes a handle from clipCopy.
  std::vector<std::unique_ptr<PClip>> clips;
  std::vector<BoundaryValue> values(static_cast<std::size_t>(args.ArraySize()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const AVSValue& arg = args[static_cast<int>(i)];
    BoundaryValue& value = values[i];
    // Clears every payload field first, so just the one matching the type is filled: the integer 5
    // crosses as type 'i' with integer 5 and both pointers null.
    value = {arg.Type(), 0, nullptr, nullptr};
    if (arg.IsClip()) {
      clips.push_back(std::make_unique<PClip>(arg.AsClip()));
      value.clip = clips.back().get();
    } else if (arg.IsBool()) {
      value.integer = arg.AsBool() ? 1 : 0;
    } else if (arg.IsInt()) {
      value.integer = arg.AsInt();
    } else if (arg.IsString()) {
      value.string = arg.AsString();
    }
  }
  CallContext context{env, creator.plugin};
  // Starts with type 0, which matches no case below and so would give an undefined value.
  BoundaryValue result{};
  if (const char* error = boundary_call_creator(creator.plugin->Layer(), Handle(context),
                                                creator.apply, creator.userData, values.data(),
                                                static_cast<int>(values.size()), &result)) {
    Raise(*env, error);
  }
  switch (result.type) {
    case 'c': {
      auto* made = static_cast<BoundaryPluginClip*>(result.clip);
      if (!made) return AVSValue(PClip());
      ForeignClip* clip = nullptr;
      // Until the ForeignClip exists, the reference in made has no owner, so a failed allocation
      // or constructor must release it here. Afterwards the ForeignClip destructor does that.
      try {
        clip = new ForeignClip(*creator.plugin, made);
      } catch (...) {
        boundary_clip_release(made);
        throw;
      }
      return AVSValue(PClip(clip));
    }
    case 'b':
      return AVSValue(result.integer != 0);
    case 'i':
      return AVSValue(result.integer);
    case 's':
      return AVSValue(result.string);
    default:
      return AVSValue();
  }
}

// The entries are matched by position, so their order must follow the members of
// BoundaryHostCalls. Static storage lets the table outlive each layer environment that uses it.
const BoundaryHostCalls kHostCalls = {
    [](BoundaryHostEnv* host) noexcept { return Context(host).env->GetCPUFlags(); },
    [](BoundaryHostEnv* host, const char* s, int length, char** saved) noexcept {
      IScriptEnvironment* env = Context(host).env;
      return Guarded(env, [&] { *saved = env->SaveString(s, length); });
    },
    [](BoundaryHostEnv* host, const char* name, const char* params, void* apply,
       void* userData) noexcept {
      CallContext& context = Context(host);
      return Guarded(context.env, [&] {
        // The record is made first because its address becomes the user data that CallCreator
        // later casts back.
        ForeignPlugin::Creator& creator = context.plugin->AddCreator(apply, userData);
        context.env->AddFunction(name, params, CallCreator, &creator);
      });
    },
    [](BoundaryHostEnv* host, const char* name) noexcept {
      // Stays 0 if the lookup throws, as this call has no way to return a message.
      int exists = 0;
      Guarded(Context(host).env, [&] { exists = Context(host).env->FunctionExists(name) ? 1 : 0; });
      return exists;
    },
    [](BoundaryHostEnv* host, const VideoInfo* vi, int align, PVideoFrame* frame) noexcept {
      IScriptEnvironment* env = Context(host).env;
      return Guarded(env, [&] { *frame = env->NewVideoFrame(*vi, align); });
    },
    [](BoundaryHostEnv* host, PVideoFrame* frame, int* copied) noexcept {
      IScriptEnvironment* env = Context(host).env;
      return Guarded(env, [&] { *copied = env->MakeWritable(frame) ? 1 : 0; });
    },
    [](BoundaryHostClip* clip) noexcept {
      // The new PClip adds a reference of its own; null means the allocation failed.
      return reinterpret_cast<BoundaryHostClip*>(new (std::nothrow) PClip(HostClipOf(clip)));
    },
    [](BoundaryHostClip* clip) noexcept { delete &HostClipOf(clip); },
    [](BoundaryHostClip* clip) noexcept { return HostClipOf(clip)->GetVersion(); },
    [](BoundaryHostClip* clip, VideoInfo* vi) noexcept { *vi = HostClipOf(clip)->GetVideoInfo(); },
    [](BoundaryHostEnv* host, BoundaryHostClip* clip, int n, PVideoFrame* frame) noexcept {
      IScriptEnvironment* env = Context(host).env;
      return Guarded(env, [&] { *frame = HostClipOf(clip)->GetFrame(n, env); });
    },
    [](BoundaryHostClip* clip, int n) noexcept { return HostClipOf(clip)->GetParity(n) ? 1 : 0; },
    [](BoundaryHostEnv* host, BoundaryHostClip* clip, void* buf, int start, int count) noexcept {
      IScriptEnvironment* env = Context(host).env;
      return Guarded(env, [&] { HostClipOf(clip)->GetAudio(buf, start, count, env); });
    },
};

}  // namespace

ForeignPlugin::ForeignPlugin() : layer_(boundary_env_new(&kHostCalls)) {
  if (!layer_) throw std::bad_alloc();
}

ForeignPlugin::~ForeignPlugin() {
  boundary_env_delete(layer_);
}

ForeignPlugin::Creator& ForeignPlugin::AddCreator(void* apply, void* userData) {
  // Appending to a deque leaves existing elements where they are, so addresses already registered
  // as user data stay valid.
  creators_.push_back({this, apply, userData});
  return creators_.back();
}

void ForeignPlugin::RunEntry(AvisynthPluginInitFunc entry, IScriptEnvironment& env) {
  // Carries this plug-in along, so that functions registered while the entry runs are recorded in
  // its creators_.
  CallContext context{&env, this};
  const char* result = nullptr;
  if (const char* error =
          boundary_call_entry(layer_, Handle(context), reinterpret_cast<void*>(entry), &result)) {
    Raise(env, error);
  }
}

}  // namespace velmor::host
