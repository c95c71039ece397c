// SPDX-License-Identifier: MIT
#include "host/engine/render_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/engine/core_use.h"
#include "host/frame_cache.h"
#include "host/render_stack.h"
#include "host/sources/shared_source.h"
#include "host/sources/stream_source.h"

namespace velmor::engine {
namespace {

// A failure carried from a worker to the writer. An AvisynthError's message belongs to the
// worker's environment, which is gone by the time the writer reports it, so it travels as text.
struct Failure {
  bool failed = false;
  bool avisynth = false;
  std::string message;       // when avisynth
  std::exception_ptr error;  // anything else
};

// Called in a catch block, while the environment that raised the error still lives.
Failure CaptureFailure() {
  Failure failure;
  failure.failed = true;
  try {
    throw;
  } catch (const AvisynthError& error) {
    failure.avisynth = true;
    failure.message = error.msg ? error.msg : "unknown error";
  } catch (...) {
    failure.error = std::current_exception();
  }
  return failure;
}

[[noreturn]] void Rethrow(const Failure& failure, host::Environment& env) {
  if (failure.avisynth) throw AvisynthError(env.SaveString(failure.message.c_str()));
  std::rethrow_exception(failure.error);
}

bool SameClip(const VideoInfo& a, const VideoInfo& b) {
  return a.width == b.width && a.height == b.height && a.pixel_type == b.pixel_type &&
         a.num_frames == b.num_frames;
}

// Frames a worker takes at a time: consecutive frames, so the frame before each (which a motion
// mask asks for) is mostly one the worker's own graph has just made or read, not one more copy
// from its source. Longer turns keep more frames in flight, so large frames take shorter turns:
// a turn holds about this many bytes of frames, and 1 to 4 frames.
constexpr std::size_t kTurnBytes = 24u << 20;
constexpr int kMostFramesATurn = 4;

int FramesATurn(const VideoInfo& vi) {
  const std::size_t frame = static_cast<std::size_t>(std::max(vi.RowSize(), 1)) *
                            static_cast<std::size_t>(std::max(vi.height, 1));
  return static_cast<int>(std::clamp<std::size_t>(kTurnBytes / frame, 1, kMostFramesATurn));
}

// Workers waiting for shared sources this share of their time are bound by them.
constexpr double kSourceBoundShare = 0.2;

// Frames in flight for workers: each worker's turn, with room for those ahead.
int WindowFor(int workers, int turn) {
  return turn * workers + std::max(turn, workers);
}

// One frame's place in the window: the i-th frame rendered uses slot i % window.
struct Slot {
  // The worker's own frame, which it holds until the writer has written it: the writer reads its
  // rows and never touches its handle.
  const VideoFrame* frame = nullptr;
  int index = -1;  // which of the rendered frames the slot holds, once it is ready
  Failure failure;
};

class ParallelRender {
 public:
  // Renders count frames from first; done frames of the run's progress are written already.
  ParallelRender(const VideoInfo& vi, host::Environment& env, const GraphBuilder& build,
                 int workers, bool grow, FrameReceiver& receiver, int first, int count, int done)
      : shared_(env.Options().sharedSources.get()),
        vi_(vi),
        env_(env),
        build_(build),
        workers_(workers),
        grow_(grow),
        turn_(FramesATurn(vi)),
        window_(WindowFor(workers, turn_)),
        receiver_(receiver),
        frames_(receiver.TakesFrames()),
        first_(first),
        count_(count),
        done_(done),
        slots_(static_cast<std::size_t>(window_)) {}

  void Run() {
    Failure failure;
    lookedAt_ = std::chrono::steady_clock::now();
    waitedAtLook_ = shared_ ? shared_->WaitSeconds() : 0;
    coresAtLook_ = CoreUse();
    {
      // However the writer leaves, the workers are told to stop and are joined before it goes.
      struct Joiner {
        ParallelRender& render;
        ~Joiner() {
          {
            const std::lock_guard<std::mutex> lock(render.mutex_);
            render.stop_ = true;
          }
          render.space_.notify_all();
          for (auto& thread : render.threads_) thread->Join();
        }
      } joiner{*this};
      // Growing, the render starts with one worker and adds one whenever the writer has to wait
      // for its next frame: a run bound by its writer (an encoder) or its sources keeps the few
      // it needs, with their frames in flight, and no more.
      for (int i = grow_ ? 1 : workers_; i > 0; --i) StartWorker();
      failure = WriteInOrder();
    }
    if (failure.failed) Rethrow(failure, env_);
  }

 private:
  Slot& SlotOf(int i) { return slots_[static_cast<std::size_t>(i % window_)]; }

  // Whether, since the last look, the workers spent a good share of their time waiting for the
  // shared sources' frames, or the cores the process may use had no time to spare (its workers,
  // the sources' decoders and the writer's encoder kept them busy, or other processes did): then
  // another worker would only wait with them, or take its cores from the others.
  bool NoRoomToGrow() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - lookedAt_).count();
    const CoreUse cores;
    const bool full = CoresFull(coresAtLook_, cores);
    const double waited = shared_ ? shared_->WaitSeconds() : 0;
    const bool sources =
        shared_ && seconds > 0 && waited - waitedAtLook_ > kSourceBoundShare * seconds * started_;
    lookedAt_ = now;
    waitedAtLook_ = waited;
    coresAtLook_ = cores;
    return full || sources;
  }

  // From the writer's thread.
  void StartWorker() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++started_;
      admitted_ = WindowFor(started_, turn_);
    }
    space_.notify_all();
    // Each worker renders its own graph, as deep as the main one: it gets the same stack.
    threads_.push_back(
        std::make_unique<host::StackThread>(host::kRenderStackBytes, [this] { Work(); }));
  }

  // The writer: every frame in order to the receiver, until the first failure, which it returns, or
  // the end of a stream the frames read, which ends the render.
  Failure WriteInOrder() {
    for (int i = 0; i < count_; ++i) {
      Slot& slot = SlotOf(i);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting, once the workers started so far have each had a turn since the last look.
        if (grow_ && slot.index != i && !workerFailure_.failed && started_ < workers_ &&
            i >= grownAt_ + turn_ * started_) {
          grownAt_ = i;
          if (!NoRoomToGrow()) {
            lock.unlock();
            StartWorker();
            lock.lock();
          }
        }
        ready_.wait(lock, [&] { return slot.index == i || workerFailure_.failed; });
        if (slot.index != i) return std::move(workerFailure_);
        if (slot.failure.failed) {
          if (slot.failure.avisynth && done_ + i > 0 &&
              host::IsStreamEnd(slot.failure.message.c_str())) {
            return {};
          }
          return std::move(slot.failure);
        }
      }
      if (frames_) receiver_.Receive(*slot.frame);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        slot.frame = nullptr;
        slot.index = -1;
        written_ = i + 1;
      }
      space_.notify_all();
      receiver_.Done(done_ + i + 1);
    }
    return {};
  }

  void Work() {
    try {
      host::Environment env(env_.Options());
      try {
        const PClip clip = build_(env);
        if (!SameClip(clip->GetVideoInfo(), vi_)) {
          throw std::runtime_error("the script gave a different clip when evaluated again");
        }
        RenderFrames(*clip.get(), env);
      } catch (...) {
        FailWorker(CaptureFailure());
      }
    } catch (...) {
      FailWorker(CaptureFailure());
    }
  }

  // Takes frames, a turn of consecutive ones at a time, until the range ends, the writer stops, or
  // a frame fails: frames past a failed one are never written, so nobody renders them.
  void RenderFrames(IClip& clip, host::Environment& env) {
    // The frames handed to the writer and not yet written, oldest first. They belong to this
    // worker's environment, so this worker lets go of them, once they are written or the writer
    // has stopped.
    std::deque<std::pair<int, PVideoFrame>> held;
    std::vector<PVideoFrame> written;
    const auto takeWritten = [&] {
      while (!held.empty() && (stop_ || held.front().first < written_)) {
        written.push_back(std::move(held.front().second));
        held.pop_front();
      }
    };
    for (bool going = true; going;) {
      const int turn = next_.fetch_add(turn_);
      for (int i = turn; i < std::min(turn + turn_, count_) && going; ++i) {
        if (i > firstFailed_.load()) {
          going = false;
          break;
        }
        {
          std::unique_lock<std::mutex> lock(mutex_);
          space_.wait(lock, [&] { return stop_ || i < written_ + admitted_; });
          takeWritten();
          if (stop_) going = false;
        }
        written.clear();
        if (!going) break;
        // The slot is this worker's until it is marked ready: its last frame has been written.
        Slot& slot = SlotOf(i);
        const int n = first_ + i;
        Failure failure;
        PVideoFrame frame;
        try {
          frame = clip.GetFrame(n, &env);
          CheckFrame(frame, vi_, n);
        } catch (...) {
          frame = PVideoFrame();
          failure = CaptureFailure();
          int lowest = firstFailed_.load();
          while (i < lowest && !firstFailed_.compare_exchange_weak(lowest, i)) {
          }
        }
        const bool failed = failure.failed;
        if (frame && frames_) held.emplace_back(i, frame);
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          slot.frame = frames_ ? frame.get() : nullptr;
          slot.failure = std::move(failure);
          slot.index = i;
        }
        frame = PVideoFrame();
        ready_.notify_one();
        if (failed) going = false;
      }
      if (turn + turn_ >= count_) going = false;
    }
    // The writer may still be reading the frames held.
    std::unique_lock<std::mutex> lock(mutex_);
    space_.wait(lock, [&] {
      takeWritten();
      return held.empty();
    });
    lock.unlock();
    written.clear();
  }

  // A worker that could not build its graph: the run fails with its error.
  void FailWorker(Failure failure) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!workerFailure_.failed) workerFailure_ = std::move(failure);
    }
    ready_.notify_one();
  }

  host::SharedSources* const shared_;
  const VideoInfo vi_;
  host::Environment& env_;
  const GraphBuilder& build_;
  const int workers_;  // at most
  const bool grow_;
  const int turn_;    // consecutive frames a worker takes at a time
  const int window_;  // frames in flight at most, with every worker started
  FrameReceiver& receiver_;
  const bool frames_;  // the receiver reads the frames: workers keep them until received
  const int first_;    // the clip's frame number of the first frame rendered
  const int count_;    // frames rendered
  const int done_;
  std::vector<Slot> slots_;

  // Frames are counted from first_: the i-th rendered frame is the clip's frame first_ + i.
  std::atomic<int> next_{0};               // the next one to render
  std::atomic<int> firstFailed_{INT_MAX};  // the lowest that failed so far

  std::mutex mutex_;               // guards what follows, and the slots' index and failure
  std::condition_variable ready_;  // the writer waits for its next frame
  std::condition_variable space_;  // workers wait for room in the window
  int written_ = 0;                // frames handed to the receiver
  int started_ = 0;                // workers started
  int admitted_ = 0;               // frames in flight at most, for the workers started
  int grownAt_ = 0;                // the frame the writer waited for when one was last started
  bool stop_ = false;              // the writer is done; workers leave
  Failure workerFailure_;          // a graph that could not be built
  std::vector<std::unique_ptr<host::StackThread>> threads_;  // the writer's alone
  // The writer's last look at the workers' waiting for sources.
  std::chrono::steady_clock::time_point lookedAt_;
  double waitedAtLook_ = 0;
  CoreUse coresAtLook_;
};

// How many workers the memory budget holds, once the main graph rendered its first frames: each
// worker builds a graph like it, which holds what the main graph's pool held at its most, with a
// quarter more for what those frames did not show, and its frames in the writer's window.
int WorkersThatFit(host::Environment& env, const VideoInfo& vi, bool frames, int wanted) {
  const std::shared_ptr<host::MemoryBudget>& budget = env.Options().budget;
  if (!budget) return wanted;
  const std::size_t graph = env.Frames().PeakBytes();
  // The main graph's caches are not read again: their frames make room for the workers.
  env.DropCachedFrames();
  env.Frames().FreeReleasedBuffers();
  const std::size_t frame = (static_cast<std::size_t>(vi.RowSize()) + host::kFrameAlignment) *
                            static_cast<std::size_t>(vi.height);
  const int turn = FramesATurn(vi);
  // A worker holds its frames until the writer has written them, and a shared source keeps the
  // frames around the workers' requests, and those it lends them: a turn of frames and a little
  // more, for each.
  const host::SharedSources* shared = env.Options().sharedSources.get();
  const std::size_t perWorker =
      graph + graph / 4 + (frames ? static_cast<std::size_t>(turn + 1) * frame : 0) +
      (shared ? static_cast<std::size_t>(turn + 2) * shared->FrameBytes() : 0) + 1;
  const std::size_t fit = budget->Free() / perWorker;
  return static_cast<int>(std::clamp<std::size_t>(fit, 1, static_cast<std::size_t>(wanted)));
}

// The graphs that keep up with the shared sources, which decode on threads of their own: each
// graph filters (and the main one writes) a frame in the time the main graph was busy on one, not
// waiting for a source, and the slowest source decodes one a frame in its time per frame. More
// graphs than that would only take the decoders' cores; one that keeps up alone renders alone.
int WorkersForSources(const host::SharedSources& shared,
                      const std::vector<host::SharedSources::Pace>& before,
                      std::chrono::steady_clock::time_point start, double waited, int frames) {
  const std::vector<host::SharedSources::Pace> after = shared.Decoded();
  double slowest = 0;
  for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
    const int decoded = after[i].frames - before[i].frames;
    if (decoded > 0) slowest = std::max(slowest, (after[i].seconds - before[i].seconds) / decoded);
  }
  if (slowest <= 0) return INT_MAX;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double busy = std::max(seconds - waited, 0.0) / frames;
  return static_cast<int>(std::clamp(std::ceil(busy / slowest), 1.0, 1e6));
}

// The whole range on the caller's graph.
void RenderAlone(IClip& clip, IScriptEnvironment& env, const RenderRequest& request,
                 FrameReceiver& receiver) {
  const VideoInfo vi = clip.GetVideoInfo();
  const bool frames = receiver.TakesFrames();
  for (int i = 0; i < request.count; ++i) {
    const int n = request.first + i;
    const PVideoFrame frame = FrameOrStreamEnd(clip, env, n, i > 0);
    if (!frame) break;
    CheckFrame(frame, vi, n);
    if (frames) receiver.Receive(*frame.get());
    receiver.Done(i + 1);
  }
}

}  // namespace

void ShareSources(host::EnvironmentOptions& options) {
  options.sharedSources = std::make_shared<host::SharedSources>(options);
}

PVideoFrame RenderFrame(IClip& clip, IScriptEnvironment& env, int n) {
  PVideoFrame frame = clip.GetFrame(n, &env);
  CheckFrame(frame, clip.GetVideoInfo(), n);
  return frame;
}

PVideoFrame FrameOrStreamEnd(IClip& clip, IScriptEnvironment& env, int n, bool anyRendered) {
  try {
    return clip.GetFrame(n, &env);
  } catch (const AvisynthError& error) {
    if (anyRendered && host::IsStreamEnd(error.msg)) return PVideoFrame();
    throw;
  }
}

void CheckFrame(const PVideoFrame& frame, const VideoInfo& vi, int n) {
  if (!frame || frame->GetRowSize() != vi.RowSize() || frame->GetHeight() != vi.height) {
    throw std::runtime_error("frame " + std::to_string(n) + " does not have the clip's size");
  }
}

void Render(IClip& clip, host::Environment& env, const GraphBuilder& build,
            const RenderRequest& request, FrameReceiver& receiver) {
  const VideoInfo vi = clip.GetVideoInfo();
  const int count = request.count;
  int workers = std::min({request.threads, count, host::kMostRenderThreads});
  if (workers <= 1 || !build) {
    RenderAlone(clip, env, request, receiver);
    return;
  }
  const bool frames = receiver.TakesFrames();
  // The first frames on the main graph, until its caches are full, which shows what a graph's
  // frames take; the rest on the workers that fit in the budget, or on the main graph when only
  // one does.
  int done = 0;
  bool ended = false;  // a stream the frames read ended: the render ends with it
  auto renderOne = [&] {
    const int n = request.first + done;
    const PVideoFrame frame = FrameOrStreamEnd(clip, env, n, done > 0);
    if (!frame) {
      ended = true;
      return;
    }
    CheckFrame(frame, vi, n);
    if (frames) receiver.Receive(*frame.get());
    receiver.Done(++done);
  };
  const int probe = env.Options().budget ? std::min(count, host::kCachedFramesPerClip + 1) : 0;
  host::SharedSources* shared = env.Options().sharedSources.get();
  // The first frame starts the decoders: the time of the others shows where the work is.
  if (done < probe && !ended) renderOne();
  const auto start = std::chrono::steady_clock::now();
  const CoreUse coresBefore;
  const double waitedBefore = shared ? shared->WaitSeconds() : 0;
  const std::vector<host::SharedSources::Pace> decodedBefore =
      shared ? shared->Decoded() : std::vector<host::SharedSources::Pace>();
  const int probed = done;
  while (done < probe && !ended) renderOne();
  if (done < count && !ended) {
    if (request.defaultThreads && shared && done > probed) {
      workers =
          std::min(workers, WorkersForSources(*shared, decodedBefore, start,
                                              shared->WaitSeconds() - waitedBefore, done - probed));
    }
    // One graph that, with the sources' decoders, keeps every core busy already renders alone:
    // a worker would take its cores from them.
    if (request.defaultThreads && done > probed && CoresFull(coresBefore, CoreUse())) workers = 1;
    workers = WorkersThatFit(env, vi, frames, std::min(workers, count - done));
    if (workers <= 1) {
      while (done < count && !ended) renderOne();
    } else {
      // The frames in flight span the window, and each asks for the source frame before it.
      if (shared) shared->KeepFrames(WindowFor(workers, FramesATurn(vi)) + 4);
      ParallelRender(vi, env, build, workers, request.defaultThreads, receiver,
                     request.first + done, count - done, done)
          .Run();
    }
  }
}

}  // namespace velmor::engine
