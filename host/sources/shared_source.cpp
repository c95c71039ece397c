#include "host/sources/shared_source.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>
#include <utility>

#include "host/clip.h"

namespace velmor::host {

namespace {

// A source that did not open; its message outlives the source's environment.
class OpenFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

class SharedSource {
 public:
  SharedSource(const EnvironmentOptions& options,
               const std::function<PClip(IScriptEnvironment*)>& open, int keep)
      : env_(options), keep_(keep) {
    try {
      clip_ = open(&env_);
    } catch (const AvisynthError& error) {
      throw OpenFailed(error.msg ? error.msg : "unknown error");
    }
    vi_ = clip_->GetVideoInfo();
  }
  ~SharedSource() {
    cache_.clear();
    clip_ = PClip();
  }

  const VideoInfo& Info() const { return vi_; }
  void Keep(int frames) {
    const std::lock_guard<std::mutex> lock(mutex_);
    keep_ = std::max(keep_, frames);
  }
  int Misses() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return misses_;
  }

  // Frame n, copied into a new frame of env.
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) {
    if (vi_.num_frames > 0) n = std::clamp(n, 0, vi_.num_frames - 1);
    // The source's frame is held only while it is copied; its handle is touched under the lock.
    struct Held {
      std::mutex& mutex;
      PVideoFrame frame;
      ~Held() {
        const std::lock_guard<std::mutex> lock(mutex);
        frame = PVideoFrame();
      }
    } held{mutex_, PVideoFrame()};
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      try {
        held.frame = Fetch(n);
      } catch (const AvisynthError& error) {
        // The message belongs to the source's environment, which outlives this call.
        env->ThrowError("%s", error.msg ? error.msg : "unknown error");
      }
    }
    const VideoFrame& source = *held.frame.get();
    PVideoFrame copy = env->NewVideoFrame(vi_);
    unsigned char* dst = copy->GetWritePtr();
    const unsigned char* src = source.GetReadPtr();
    const auto rowSize = static_cast<std::size_t>(source.GetRowSize());
    for (int y = 0; y < source.GetHeight(); ++y) {
      std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * copy->GetPitch(),
                  src + static_cast<std::ptrdiff_t>(y) * source.GetPitch(), rowSize);
    }
    return copy;
  }

 private:
  // Called with the lock held.
  PVideoFrame Fetch(int n) {
    for (const auto& [index, frame] : cache_)
      if (index == n) return frame;
    ++misses_;
    // A little ahead of the decoder: the frames between are decoded and kept on the way, for the
    // workers about to ask for them.
    const int from = last_ >= 0 && n > last_ && n - last_ <= keep_ ? last_ + 1 : n;
    PVideoFrame frame;
    for (int k = from; k <= n; ++k) {
      frame = clip_->GetFrame(k, &env_);
      last_ = k;
      Remember(k, frame);
    }
    return frame;
  }

  void Remember(int n, const PVideoFrame& frame) {
    while (cache_.size() >= static_cast<std::size_t>(std::max(keep_, 1))) cache_.pop_front();
    cache_.emplace_back(n, frame);
  }

  Environment env_;
  PClip clip_;
  VideoInfo vi_{};
  mutable std::mutex mutex_;
  std::deque<std::pair<int, PVideoFrame>> cache_;
  int keep_;
  int last_ = -1;  // the frame the source served last
  int misses_ = 0;
};

namespace {

// A worker's handle to a shared source.
class SharedSourceClip : public HostClip {
 public:
  explicit SharedSourceClip(std::shared_ptr<SharedSource> source) : source_(std::move(source)) {}
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    return source_->GetFrame(n, env);
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return source_->Info(); }

 private:
  std::shared_ptr<SharedSource> source_;
};

// The function as it was registered, called by the sharing one.
struct SharedFunction {
  std::string name;
  ApplyFunc apply;
  void* userData;
};

std::mutex& FunctionsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Lives as long as the process: the registered functions point into it.
std::list<SharedFunction>& Functions() {
  static std::list<SharedFunction> functions;
  return functions;
}

// The arguments as text, or false when one of them is a clip (or anything else not a constant).
bool DescribeArguments(const AVSValue& args, std::string& key) {
  for (int i = 0; i < args.ArraySize(); ++i) {
    const AVSValue& arg = args[i];
    key += '\x1f';
    key += arg.Type();
    if (arg.IsString()) {
      key += arg.AsString("");
    } else if (arg.IsInt()) {
      key += std::to_string(arg.AsInt());
    } else if (arg.IsBool()) {
      key += arg.AsBool() ? "1" : "0";
    } else if (arg.Defined()) {
      return false;
    }
  }
  return true;
}

AVSValue ApplyShared(AVSValue args, void* userData, IScriptEnvironment* env) {
  const auto* function = static_cast<const SharedFunction*>(userData);
  auto* host = dynamic_cast<Environment*>(env);
  const std::shared_ptr<SharedSources> shared = host ? host->Options().sharedSources : nullptr;
  std::string key = function->name;
  if (!shared || !DescribeArguments(args, key)) {
    return function->apply(args, function->userData, env);
  }
  return AVSValue(shared->Open(env, key, [&](IScriptEnvironment* own) {
    const AVSValue value = function->apply(args, function->userData, own);
    if (!value.IsClip() || !value.AsClip())
      own->ThrowError("%s: made no clip", function->name.c_str());
    return value.AsClip();
  }));
}

}  // namespace

SharedSources::SharedSources(const EnvironmentOptions& options) : options_(options) {
  options_.sharedSources.reset();  // the sources' own environments open their sources directly
}

SharedSources::~SharedSources() = default;

PClip SharedSources::Open(IScriptEnvironment* env, const std::string& key,
                          const std::function<PClip(IScriptEnvironment*)>& open) {
  std::shared_ptr<SharedSource> source;
  {
    // Opening may take long (a file is indexed): workers asking for the same source wait for it.
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(key);
    if (it != sources_.end()) {
      source = it->second;
    } else {
      try {
        source = std::make_shared<SharedSource>(options_, open, keep_);
      } catch (const OpenFailed& error) {
        env->ThrowError("%s", error.what());
      }
      sources_.emplace(key, source);
    }
  }
  return PClip(new SharedSourceClip(std::move(source)));
}

void SharedSources::KeepFrames(int frames) {
  const std::lock_guard<std::mutex> lock(mutex_);
  keep_ = std::max(keep_, frames);
  for (auto& [key, source] : sources_) source->Keep(keep_);
}

std::size_t SharedSources::FrameBytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  for (const auto& [key, source] : sources_) {
    const VideoInfo& vi = source->Info();
    bytes += (static_cast<std::size_t>(vi.RowSize()) + kFrameAlignment) *
             static_cast<std::size_t>(std::max(vi.height, 0));
  }
  return bytes;
}

int SharedSources::Misses() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  int misses = 0;
  for (const auto& [key, source] : sources_) misses += source->Misses();
  return misses;
}

void ShareAcrossWorkers(Environment& env, const char* name) {
  const FunctionEntry* entry = env.FindFunction(name);
  if (!entry || entry->apply == ApplyShared) return;
  SharedFunction* function;
  {
    const std::lock_guard<std::mutex> lock(FunctionsMutex());
    std::list<SharedFunction>& functions = Functions();
    auto it = std::find_if(functions.begin(), functions.end(), [&](const SharedFunction& f) {
      return f.apply == entry->apply && f.userData == entry->userData && f.name == entry->name;
    });
    if (it == functions.end()) {
      functions.push_back({entry->name, entry->apply, entry->userData});
      it = std::prev(functions.end());
    }
    function = &*it;
  }
  const std::string params = entry->params;
  env.AddFunction(function->name.c_str(), params.c_str(), ApplyShared, function);
}

}  // namespace velmor::host
