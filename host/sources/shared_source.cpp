#include "host/sources/shared_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>
#include <thread>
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

// The source's own clip is called by one thread at a time, under decoderMutex_, in its own
// environment. What it serves is copied into frames of a second environment, the cache's, whose
// handles are only touched under mutex_; workers copy those into frames of their own. A reader
// thread decodes ahead of the workers' requests, so decoding runs while the workers filter.
class SharedSource {
 public:
  SharedSource(const EnvironmentOptions& options,
               const std::function<PClip(IScriptEnvironment*)>& open, int keep)
      : decoderEnv_(options), cacheEnv_(options), keep_(keep) {
    try {
      clip_ = open(&decoderEnv_);
    } catch (const AvisynthError& error) {
      throw OpenFailed(error.msg ? error.msg : "unknown error");
    }
    vi_ = clip_->GetVideoInfo();
  }
  ~SharedSource() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable()) reader_.join();
    cache_.clear();
    const std::lock_guard<std::mutex> lock(decoderMutex_);
    clip_ = PClip();
  }

  const VideoInfo& Info() const { return vi_; }
  void Keep(int frames) {
    const std::lock_guard<std::mutex> lock(mutex_);
    keep_ = std::max(keep_, frames);
  }
  double WaitSeconds() const { return static_cast<double>(waitNanoseconds_.load()) / 1e9; }
  SharedSources::Pace Decoded() const {
    return {static_cast<double>(decodeNanoseconds_.load()) / 1e9, decodedFrames_.load()};
  }

  // Frame n, copied into a new frame of env.
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) {
    if (vi_.num_frames > 0) n = std::clamp(n, 0, vi_.num_frames - 1);
    // The cache's frame is held only while it is copied; its handle is touched under the lock.
    struct Held {
      std::mutex& mutex;
      PVideoFrame frame;
      ~Held() {
        const std::lock_guard<std::mutex> lock(mutex);
        frame = PVideoFrame();
      }
    } held{mutex_, PVideoFrame()};
    std::string error;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!reader_.joinable()) reader_ = std::thread([this] { ReadAhead(); });
      // Far ahead of the reader (a first frame well into the clip): it jumps there.
      if (n >= next_ + keep_ && decoding_ < 0) next_ = n;
      if (n > wanted_) {
        wanted_ = n;
        changed_.notify_all();
      }
      const auto start = std::chrono::steady_clock::now();
      struct Waited {
        std::atomic<long long>& total;
        std::chrono::steady_clock::time_point start;
        ~Waited() {
          total += std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
        }
      } waited{waitNanoseconds_, start};
      for (;;) {
        if (const Entry* entry = Find(n); entry && !entry->filling) {
          held.frame = entry->frame;
          error = entry->error;
          break;
        }
        if (!Find(n) && (n < next_ || vi_.num_frames <= 0) && n != decoding_) {
          // Decoded and let go already, or skipped by a jump: this worker decodes it itself.
          lock.unlock();
          Decode(n);
          lock.lock();
          continue;
        }
        changed_.wait(lock);
      }
    }
    if (!held.frame) env->ThrowError("%s", error.c_str());
    const VideoFrame& source = *held.frame.get();
    PVideoFrame copy = env->NewVideoFrame(vi_);
    CopyRows(source, copy->GetWritePtr(), copy->GetPitch());
    return copy;
  }

 private:
  struct Entry {
    int n;
    PVideoFrame frame;  // none when the frame failed
    std::string error;
    bool filling;  // its rows are being copied in
  };

  static void CopyRows(const VideoFrame& from, unsigned char* dst, int pitch) {
    const unsigned char* src = from.GetReadPtr();
    const auto rowSize = static_cast<std::size_t>(from.GetRowSize());
    for (int y = 0; y < from.GetHeight(); ++y) {
      std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * pitch,
                  src + static_cast<std::ptrdiff_t>(y) * from.GetPitch(), rowSize);
    }
  }

  // With mutex_ held.
  Entry* Find(int n) {
    for (Entry& entry : cache_)
      if (entry.n == n) return &entry;
    return nullptr;
  }

  // Decodes frame n into the cache (or its failure), from any thread.
  void Decode(int n) {
    const std::lock_guard<std::mutex> decoding(decoderMutex_);
    PVideoFrame frame;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    try {
      frame = clip_->GetFrame(n, &decoderEnv_);
    } catch (const AvisynthError& e) {
      error = e.msg ? e.msg : "unknown error";
    } catch (const std::exception& e) {
      error = e.what();
    }
    decodeNanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    ++decodedFrames_;
    unsigned char* dst = nullptr;
    int pitch = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (frame && !Find(n)) {
        try {
          PVideoFrame copy = cacheEnv_.NewFrame(vi_.RowSize(), vi_.height);
          dst = copy->GetWritePtr();
          pitch = copy->GetPitch();
          Remember({n, copy, "", true});
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      if (!error.empty() && !Find(n)) Remember({n, PVideoFrame(), error, false});
    }
    if (dst) {
      CopyRows(*frame.get(), dst, pitch);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (Entry* entry = Find(n)) entry->filling = false;
    }
    frame = PVideoFrame();
    changed_.notify_all();
  }

  // The reader thread: frame after frame, a few ahead of the furthest request.
  void ReadAhead() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(
          lock, [&] { return stop_ || (next_ < vi_.num_frames && next_ <= wanted_ + kReadAhead); });
      if (stop_) return;
      decoding_ = next_++;
      if (Find(decoding_)) {
        decoding_ = -1;
        continue;
      }
      lock.unlock();
      Decode(decoding_);
      lock.lock();
      decoding_ = -1;
      changed_.notify_all();
    }
  }

  // With mutex_ held: keeps the most recent frames, the one filling aside.
  void Remember(Entry entry) {
    while (cache_.size() >= static_cast<std::size_t>(std::max(keep_ + kReadAhead, 1))) {
      auto oldest = cache_.end();
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (!it->filling && (oldest == cache_.end() || it->n < oldest->n)) oldest = it;
      }
      if (oldest == cache_.end()) break;
      cache_.erase(oldest);
    }
    cache_.push_back(std::move(entry));
  }

  // Frames the reader decodes past the furthest request.
  static constexpr int kReadAhead = 4;

  Environment decoderEnv_;
  Environment cacheEnv_;
  PClip clip_;
  VideoInfo vi_{};
  std::mutex decoderMutex_;   // the clip and decoderEnv_
  mutable std::mutex mutex_;  // what follows, and every handle to a frame of cacheEnv_
  std::condition_variable changed_;
  std::deque<Entry> cache_;
  int keep_;
  int next_ = 0;                                 // the next frame the reader decodes
  int decoding_ = -1;                            // the frame the reader is decoding
  int wanted_ = -1;                              // the furthest frame asked for
  std::atomic<long long> waitNanoseconds_{0};    // requests spent waiting for their frame
  std::atomic<long long> decodeNanoseconds_{0};  // spent in the clip's own GetFrame
  std::atomic<int> decodedFrames_{0};
  bool stop_ = false;
  std::thread reader_;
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

std::vector<SharedSources::Pace> SharedSources::Decoded() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Pace> paces;
  for (const auto& [key, source] : sources_) paces.push_back(source->Decoded());
  return paces;
}

double SharedSources::WaitSeconds() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  double seconds = 0;
  for (const auto& [key, source] : sources_) seconds += source->WaitSeconds();
  return seconds;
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
