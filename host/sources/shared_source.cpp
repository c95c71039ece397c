// SPDX-License-Identifier: MIT
#include "host/sources/shared_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>
#include <utility>

#include "host/clip.h"
#include "host/cores.h"
#include "host/frame_cache.h"
#include "host/sources/request_hint.h"
#include "host/sources/two_step_source.h"

namespace velmor::host {

namespace {

// Frames lent beyond those kept: the readers' caches and the frame each is computing.
constexpr int kLentFrames = kCachedFramesPerClip + 1;
// The fewest frames the reader decodes past the furthest request, whatever the budget.
constexpr int kLeastReadAhead = 2;

// A source that did not open; its message outlives the source's environment.
class OpenFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// The source's own clip is called by one thread at a time, under decoderMutex_, in an
// environment of its own that holds frames and no script functions. What it serves is copied
// into frames of the cache's own pool, whose handles are only touched under mutex_; a worker's
// pool borrows their rows into frames of its own, which hold a handle of the cache's frame (a
// loan) until the worker lets go of them. A reader thread decodes ahead of the workers'
// requests, so decoding runs while the workers filter. A source that decodes and converts in two
// steps (TwoStepSource) is decoded by the reader alone and converted by converter threads (and by
// a worker waiting for its frame), straight into the cache's frames: the decoder, which can only
// run on one thread, does nothing else.
//
// Lock order (a thread holding one of these takes only those below it):
//   SharedSources::mutex_  the table of sources; held while one opens, and to ask each its pace
//   decoderMutex_          the clip and its environment; Decode takes mutex_ inside it
//   mutex_                 the entries, and every handle to a frame of cachePool_; the cache's
//                          pool makes frames under it (and charges the budget, whose count is
//                          atomic), never a worker's pool
// A loan's destructor runs inside a worker's pool, when the pool lets go of rows it borrowed (at
// its next request, or as it goes), and takes mutex_ there. That is safe because no code of a
// worker's pool ever runs with mutex_ (or decoderMutex_) held: GetFrame borrows and copies only
// after letting go of it. The loan may hold the last reference to the source, which then goes
// after the loan has let go of mutex_.
class SharedSource : public std::enable_shared_from_this<SharedSource> {
 public:
  SharedSource(const EnvironmentOptions& options,
               const std::function<PClip(IScriptEnvironment*)>& open, int keep)
      : decoderEnv_(options, Environment::FramesOnly{}), keep_(keep) {
    cachePool_.SetPoison(options.poison, options.poisonValue);
    cachePool_.SetGuard(options.guard, options.frameOffset);
    cachePool_.SetBudget(options.budget, nullptr, options.sharedByThreads);
    try {
      clip_ = open(&decoderEnv_);
    } catch (const AvisynthError& error) {
      throw OpenFailed(error.msg ? error.msg : "unknown error");
    }
    vi_ = clip_->GetVideoInfo();
    twoStep_ = dynamic_cast<TwoStepSource*>(clip_.get());
    if (twoStep_) {
      converterCount_ = static_cast<int>(std::clamp(UsableCores() / 3, 1u, kMostConverters));
      readAhead_ = std::max(readAhead_, converterCount_ + 2);
    }
    // Frames read ahead (and the converters that fill them) are for speed: a small budget keeps
    // fewer, down to two, so that the reserve takes at most a quarter of what is free, half
    // this source's share, and its part of what the probed sources leave spare. The free budget at
    // this point is the same every run, and so is what this leaves.
    if (options.budget) {
      const int wanted = readAhead_;
      readAhead_ = kLeastReadAhead;
      const std::size_t least = ReservedBytes(keep_);
      readAhead_ = wanted;
      const std::size_t most =
          std::min({options.budget->Free() / 4, options.budget->SourceShare() / 2,
                    options.budget->SourceCap(least)});
      while (readAhead_ > kLeastReadAhead && ReservedBytes(keep_) > most) --readAhead_;
      converterCount_ = std::min(converterCount_, std::max(readAhead_ - 2, 1));
    }
    if (options.budget && !Reserve(options.budget, keep_)) {
      throw OpenFailed(options.budget->NoRoomFor(
          "the " + std::to_string(ReservedFrames(keep_)) + " frames a shared source keeps (" +
              std::to_string((ReservedBytes(keep_) + kMegabyte - 1) / kMegabyte) + " MB)",
          true));
    }
  }
  ~SharedSource() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    readerWakes_.notify_all();
    converterWakes_.notify_all();
    if (reader_.joinable()) reader_.join();
    for (std::thread& converter : converters_) converter.join();
    cache_.clear();
    const std::lock_guard<std::mutex> lock(decoderMutex_);
    clip_ = PClip();
  }

  const VideoInfo& Info() const { return vi_; }
  // A reader's request pattern, for the source's own clip when it takes hints: given under
  // decoderMutex_, as the clip decodes only under it.
  bool SetRequestHint(int framesBefore, int framesAfter) {
    const std::lock_guard<std::mutex> lock(decoderMutex_);
    auto* hinted = dynamic_cast<RequestHinted*>(clip_.get());
    if (hinted) hinted->SetRequestHint(framesBefore, framesAfter);
    return hinted != nullptr;
  }
  void Keep(int frames) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Frames past what the budget holds in reserve are charged as they come, as any frame is.
    if (frames > keep_ && share_) Reserve(share_->Parent(), frames);
    keep_ = std::max(keep_, frames);
  }
  double WaitSeconds() const { return static_cast<double>(waitNanoseconds_.load()) / 1e9; }
  // The time a frame takes the source at its pace: its decoding, or its converter threads'
  // share of the conversion when that is the longer.
  SharedSources::Pace Decoded() const {
    const double decoding = static_cast<double>(decodeNanoseconds_.load()) / 1e9;
    const double converting =
        static_cast<double>(convertNanoseconds_.load()) / 1e9 / std::max(converterCount_, 1);
    return {std::max(decoding, converting), decodedFrames_.load()};
  }

  // Frame n, as a frame of env: the cache's own rows lent to it, or a copy in a new frame when env
  // is not a host environment or guards its frames (a guard needs rows of its own pool).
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
      StartThreads();
      // Far ahead of the reader (a first frame well into the clip): it jumps there.
      if (n >= next_ + keep_ && decoding_ < 0) next_ = n;
      if (n > wanted_) {
        wanted_ = n;
        readerWakes_.notify_one();
      }
      // The time spent waiting for the frame, less the time this request spent converting it.
      const auto start = std::chrono::steady_clock::now();
      long long converting = 0;
      struct Waited {
        std::atomic<long long>& total;
        std::chrono::steady_clock::time_point start;
        long long& converting;
        ~Waited() {
          total += std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count() -
                   converting;
        }
      } waited{waitNanoseconds_, start, converting};
      for (;;) {
        Entry* entry = Find(n);
        if (entry && entry->state == State::kReady) {
          held.frame = entry->frame;
          error = entry->error;
          break;
        }
        if (entry && entry->state == State::kDecoded) {
          converting += ConvertEntry(*entry, lock);
          continue;
        }
        if (!entry && (n < next_ || vi_.num_frames <= 0) && n != decoding_) {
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
    auto* host = dynamic_cast<Environment*>(env);
    if (host && host->Frames().Guard() == GuardMode::kOff) {
      // The loan holds a handle of the cache's frame, taken and let go under the lock.
      auto loan = std::make_shared<Loan>(shared_from_this());
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        loan->frame = held.frame;
      }
      return host->Frames().BorrowFrame(source.GetReadPtr(), source.GetPitch(), vi_.RowSize(),
                                        vi_.height, std::move(loan));
    }
    PVideoFrame copy = env->NewVideoFrame(vi_);
    CopyRows(source, vi_.RowSize(), vi_.height, copy->GetWritePtr(), copy->GetPitch());
    return copy;
  }

 private:
  enum class State {
    kDecoded,  // a picture waiting to be converted
    kFilling,  // its frame's rows are being written
    kReady,    // its frame, or its failure
  };
  struct Entry {
    int n;
    State state;
    std::shared_ptr<const TwoStepSource::Picture> picture;  // while decoded
    PVideoFrame frame;                                      // none when the frame failed
    std::string error;
  };

  // A frame of the cache lent to a worker's pool.
  struct Loan {
    explicit Loan(std::shared_ptr<SharedSource> owner) : source(std::move(owner)) {}
    ~Loan() {
      {
        const std::lock_guard<std::mutex> lock(source->mutex_);
        frame = PVideoFrame();
      }
      // source is let go of after the lock: it may be the last reference to the source.
    }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    std::shared_ptr<SharedSource> source;
    PVideoFrame frame;
  };

  static void CopyRows(const VideoFrame& from, int rowSize, int height, unsigned char* dst,
                       int pitch) {
    const unsigned char* src = from.GetReadPtr();
    for (int y = 0; y < height; ++y) {
      std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * pitch,
                  src + static_cast<std::ptrdiff_t>(y) * from.GetPitch(),
                  static_cast<std::size_t>(rowSize));
    }
  }

  static std::string ErrorText(const AvisynthError& e) { return e.msg ? e.msg : "unknown error"; }

  // With mutex_ held: the reader, and the converters of a two-step source, once requests come.
  void StartThreads() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] { ReadAhead(); });
    for (int i = 0; i < converterCount_; ++i) converters_.emplace_back([this] { ConvertAhead(); });
  }

  // With mutex_ held.
  Entry* Find(int n) {
    for (Entry& entry : cache_)
      if (entry.n == n) return &entry;
    return nullptr;
  }

  // Decodes frame n into the cache (or its failure), from any thread. A two-step source's picture
  // is left for a converter.
  void Decode(int n) {
    const std::lock_guard<std::mutex> decoding(decoderMutex_);
    PVideoFrame frame;
    std::shared_ptr<const TwoStepSource::Picture> picture;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    try {
      if (twoStep_) {
        picture = twoStep_->DecodePicture(n, &decoderEnv_);
      } else {
        frame = clip_->GetFrame(n, &decoderEnv_);
      }
    } catch (const AvisynthError& e) {
      error = ErrorText(e);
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
      if (picture && !Find(n)) {
        Remember({n, State::kDecoded, std::move(picture), PVideoFrame(), ""});
        converterWakes_.notify_one();
      } else if (frame && !Find(n)) {
        try {
          PVideoFrame copy = cachePool_.NewFrame(vi_.RowSize(), vi_.height, &vi_);
          dst = copy->GetWritePtr();
          pitch = copy->GetPitch();
          Remember({n, State::kFilling, nullptr, copy, ""});
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      if (!error.empty() && !Find(n)) Remember({n, State::kReady, nullptr, PVideoFrame(), error});
    }
    if (dst) {
      CopyRows(*frame.get(), vi_.RowSize(), vi_.height, dst, pitch);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (Entry* entry = Find(n)) entry->state = State::kReady;
    }
    frame = PVideoFrame();
    changed_.notify_all();
  }

  // With mutex_ held (and held again on return): converts a decoded entry into a new frame of
  // the cache, outside the lock. Returns the nanoseconds it took.
  long long ConvertEntry(Entry& entry, std::unique_lock<std::mutex>& lock) {
    const int n = entry.n;
    std::shared_ptr<const TwoStepSource::Picture> picture = std::move(entry.picture);
    unsigned char* dst = nullptr;
    int pitch = 0;
    std::string error;
    try {
      entry.frame =
          cachePool_.NewFrame(twoStep_->ConvertedRowSize(), twoStep_->ConvertedHeight(), &vi_);
      dst = entry.frame->GetWritePtr();
      pitch = entry.frame->GetPitch();
    } catch (const AvisynthError& e) {
      error = ErrorText(e);
    } catch (const std::exception& e) {
      error = e.what();
    }
    entry.state = State::kFilling;
    const auto start = std::chrono::steady_clock::now();
    if (dst) {
      lock.unlock();
      try {
        twoStep_->ConvertPicture(*picture, dst, pitch);
      } catch (const std::exception& e) {
        error = e.what();
      }
      picture.reset();
      lock.lock();
    }
    const long long took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    // Entries move while the lock is let go, but one filling is never let go of.
    if (Entry* filled = Find(n)) {
      if (!error.empty()) {
        filled->frame = PVideoFrame();
        filled->error = error;
      }
      filled->state = State::kReady;
    }
    changed_.notify_all();
    return took;
  }

  // With mutex_ held: the decoded entry with the lowest frame number, or null.
  Entry* OldestDecoded() {
    Entry* oldest = nullptr;
    for (Entry& entry : cache_)
      if (entry.state == State::kDecoded && (!oldest || entry.n < oldest->n)) oldest = &entry;
    return oldest;
  }

  // A converter thread: the decoded pictures, oldest first.
  void ConvertAhead() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Entry* entry = nullptr;
      converterWakes_.wait(lock, [&] { return stop_ || (entry = OldestDecoded()) != nullptr; });
      if (stop_) return;
      convertNanoseconds_ += ConvertEntry(*entry, lock);
    }
  }

  // The reader thread: frame after frame, a few ahead of the furthest request.
  void ReadAhead() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      readerWakes_.wait(
          lock, [&] { return stop_ || (next_ < vi_.num_frames && next_ <= wanted_ + readAhead_); });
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

  // With mutex_ held: keeps the most recent frames, the ones filling aside.
  void Remember(Entry entry) {
    while (cache_.size() >= static_cast<std::size_t>(std::max(keep_ + readAhead_, 1))) {
      auto oldest = cache_.end();
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->state != State::kFilling && (oldest == cache_.end() || it->n < oldest->n))
          oldest = it;
      }
      if (oldest == cache_.end()) break;
      cache_.erase(oldest);
    }
    cache_.push_back(std::move(entry));
  }

  // Converter threads of a two-step source at most.
  static constexpr unsigned kMostConverters = 8;

  // The frames of the cache reserved in the budget: those kept around the requests, those read
  // ahead and those lent.
  int ReservedFrames(int keep) const { return keep + readAhead_ + kLentFrames; }
  std::size_t ReservedBytes(int keep) const {
    const int rowSize = twoStep_ ? twoStep_->ConvertedRowSize() : vi_.RowSize();
    const int height = twoStep_ ? twoStep_->ConvertedHeight() : vi_.height;
    return static_cast<std::size_t>(ReservedFrames(keep)) * cachePool_.BufferBytes(rowSize, height);
  }

  // Takes the cache's frames from budget before the first is decoded, so that what is left for
  // the workers' graphs does not depend on how far the reader has gone ahead: the cache's pool
  // charges a share of that size. False, reserving nothing more, when they do not fit.
  bool Reserve(const std::shared_ptr<MemoryBudget>& budget, int keep) {
    const std::size_t bytes = ReservedBytes(keep);
    if (share_) {
      if (!reserved_.TryGrowTo(bytes)) return false;
      share_->SetLimit(bytes);
    } else {
      if (!reserved_.TryTake(budget, bytes, "the frames shared sources keep")) return false;
      share_ = std::make_shared<MemoryBudget>(bytes, budget);
      cachePool_.SetBudget(share_, {}, true);
    }
    return true;
  }

  Environment decoderEnv_;               // frames only: the clip is made and called in it
  FramePool cachePool_;                  // the frames the cache serves
  BudgetHold reserved_;                  // the cache's frames, in the run's budget
  std::shared_ptr<MemoryBudget> share_;  // what cachePool_ charges: the frames reserved
  PClip clip_;
  TwoStepSource* twoStep_ = nullptr;  // the clip, when it decodes and converts in two steps
  VideoInfo vi_{};
  int converterCount_ = 0;
  int readAhead_ = 4;                    // frames the reader decodes past the furthest request
  std::mutex decoderMutex_;              // the clip's decoding and decoderEnv_
  mutable std::mutex mutex_;             // what follows, and every handle to a frame of cachePool_
  std::condition_variable changed_;      // requests: an entry came, changed or was decoded
  std::condition_variable readerWakes_;  // the reader: a request went further
  std::condition_variable converterWakes_;  // converters: a picture was decoded
  std::deque<Entry> cache_;
  int keep_;
  int next_ = 0;                                  // the next frame the reader decodes
  int decoding_ = -1;                             // the frame the reader is decoding
  int wanted_ = -1;                               // the furthest frame asked for
  std::atomic<long long> waitNanoseconds_{0};     // requests spent waiting for their frame
  std::atomic<long long> decodeNanoseconds_{0};   // spent decoding, in the clip
  std::atomic<long long> convertNanoseconds_{0};  // spent converting, on the converter threads
  std::atomic<int> decodedFrames_{0};
  bool stop_ = false;
  std::thread reader_;
  std::vector<std::thread> converters_;
};

namespace {

// A worker's handle to a shared source.
class SharedSourceClip : public HostClip, public RequestHinted {
 public:
  explicit SharedSourceClip(std::shared_ptr<SharedSource> source) : source_(std::move(source)) {}
  void SetRequestHint(int framesBefore, int framesAfter) override {
    source_->SetRequestHint(framesBefore, framesAfter);
  }
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    return source_->GetFrame(n, env);
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return source_->Info(); }
  bool LendsFrames() const override { return true; }  // counted in the source's reserve

 private:
  std::shared_ptr<SharedSource> source_;
};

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

}  // namespace

std::size_t LeastSharedReserve(const EnvironmentOptions& options, int rowSize, int height) {
  FramePool pool;
  pool.SetGuard(options.guard, options.frameOffset);
  return static_cast<std::size_t>(kSharedOpeningKeep + kLeastReadAhead + kLentFrames) *
         pool.BufferBytes(rowSize, height);
}

SharedSources::SharedSources(const EnvironmentOptions& options) : options_(options) {
  options_.sharedSources.reset();  // the sources' clips open directly, and hold no cycle
  options_.sharedByThreads = true;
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

AVSValue SharedSources::Call(const FunctionEntry& function, const AVSValue& args,
                             IScriptEnvironment* env) {
  std::string key = function.name;
  if (!DescribeArguments(args, key)) return function.apply(args, function.userData, env);
  return AVSValue(Open(env, key, [&](IScriptEnvironment* own) {
    const AVSValue value = function.apply(args, function.userData, own);
    if (!value.IsClip() || !value.AsClip())
      own->ThrowError("%s: made no clip", function.name.c_str());
    return value.AsClip();
  }));
}

}  // namespace velmor::host
