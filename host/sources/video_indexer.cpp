// SPDX-License-Identifier: MIT
#include "host/sources/video_indexer.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "host/sources/index_progress.h"
#include "host/sources/video_decoder.h"

namespace velmor::host {
namespace {

using media::MediaError;

// Decoder threads for sound streams: 0, frame threads (VideoDecoder's count).
constexpr int kDecoderThreads = 0;

// Hashes pictures on a thread of its own, in the order they are given, while the caller goes on
// decoding: hashing a 1080p picture takes about as long as decoding one on a single core.
class PictureHasher {
 public:
  PictureHasher() : thread_([this] { Run(); }) {}
  ~PictureHasher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (AVFrame* frame : queue_) av_frame_free(&frame);
  }
  PictureHasher(const PictureHasher&) = delete;
  PictureHasher& operator=(const PictureHasher&) = delete;

  // Takes the picture's reference (frame is left empty).
  void Add(AVFrame* frame) {
    AVFrame* held = av_frame_alloc();
    if (!held) throw MediaError("out of memory for a frame");
    av_frame_move_ref(held, frame);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.push_back(held);
    changed_.notify_all();
  }

  // Every hash, once all pictures given are hashed.
  std::vector<uint64_t> Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return std::move(hashes_);
  }

 private:
  static constexpr std::size_t kQueued = 8;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      AVFrame* frame = queue_.front();
      queue_.pop_front();
      busy_ = true;
      changed_.notify_all();
      lock.unlock();
      const uint64_t hash = PictureHash(*frame);
      av_frame_free(&frame);
      lock.lock();
      hashes_.push_back(hash);
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<AVFrame*> queue_;
  std::vector<uint64_t> hashes_;
  bool busy_ = false;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

// Decodes the whole stream once with threads decoder threads: a hash of every picture, and the
// pictures decoding may start at. Nothing when stopAtDamage and the decode meets damage.
std::optional<VideoIndex> DecodeIndex(const VideoFile& file, int threads, bool stopAtDamage,
                                      const std::shared_ptr<MemoryBudget>& budget) {
  const unsigned long errorsBefore = media::LoggedErrors();
  VideoDecoder decoder(file, threads, budget);
  // Damage the decoder conceals shows only in its log.
  const auto damaged = [&] { return decoder.Damaged() || media::LoggedErrors() != errorsBefore; };
  decoder.NumberPackets(true);
  IndexProgress progress(file.name);
  VideoIndex index;
  index.threads = threads;
  PictureHasher hasher;
  media::Frame frame = media::NewFrame();
  for (int number = 0; decoder.Next(frame.get()); ++number) {
    if (stopAtDamage && damaged()) return std::nullopt;
    const int64_t packet = frame->pts;
    if (frame->key_frame && packet >= 0 && packet < decoder.PacketsRead()) {
      SeekPoint point = decoder.PacketPlace(packet);
      point.frame = number;
      if (point.time != kNoTime) index.seekPoints.push_back(point);
    }
    hasher.Add(frame.get());
    if ((number & 15) == 0) progress.Update(decoder.Progress());
  }
  if (stopAtDamage && damaged()) return std::nullopt;
  index.hashes = hasher.Finish();
  return index;
}

}  // namespace

// Frame threads decode a sound stream exactly as one thread does, but not a damaged one: there
// the concealed pictures can differ from run to run. A file whose decode meets damage (or in
// whose decode anything in the process logs an error) is indexed, and later decoded, on one
// thread.

VideoIndex BuildVideoIndex(const VideoFile& file, const std::shared_ptr<MemoryBudget>& budget) {
  if (std::optional<VideoIndex> index = DecodeIndex(file, kDecoderThreads, true, budget))
    return *index;
  return *DecodeIndex(file, 1, false, budget);
}

std::shared_ptr<const VideoIndex> SharedVideoIndex(const VideoFile& file,
                                                   const std::shared_ptr<MemoryBudget>& budget,
                                                   bool* fromCache) {
  if (fromCache) *fromCache = false;
  static std::mutex mutex;
  // Each with whether it came from the cache folder (so every clip of it may index again).
  static std::map<std::string, std::pair<std::weak_ptr<const VideoIndex>, bool>> open;
  const std::string& path = file.path;
  const std::optional<FileIdentity> identity = IdentifyFile(path);
  std::string key;
  if (identity) {
    key = path + '\n' + std::to_string(identity->size) + ' ' + std::to_string(identity->modified) +
          ' ' + std::to_string(identity->changed) + ' ' + std::to_string(identity->inode) + ' ' +
          std::to_string(identity->headTail);
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = open.find(key); it != open.end()) {
      if (std::shared_ptr<const VideoIndex> index = it->second.first.lock()) {
        if (fromCache) *fromCache = it->second.second;
        return index;
      }
    }
  }
  std::shared_ptr<const VideoIndex> index;
  // The stream indexed is always the first video stream; its number keys the cache.
  if (identity && file.cacheIndex) {
    if (std::optional<VideoIndex> cached = LoadCachedIndex(path, *identity, 0)) {
      index = std::make_shared<const VideoIndex>(std::move(*cached));
      if (fromCache) *fromCache = true;
    }
  }
  if (!index) {
    index = std::make_shared<const VideoIndex>(BuildVideoIndex(file, budget));
    // A file that changed while it was indexed is not kept under its old identity.
    if (identity && file.cacheIndex && !index->hashes.empty() && IdentifyFile(path) == identity)
      StoreCachedIndex(path, *identity, 0, *index);
  }
  if (identity) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = open.begin(); it != open.end();)
      it = it->second.first.expired() ? open.erase(it) : std::next(it);
    open[key] = {index, fromCache && *fromCache};
  }
  return index;
}

VideoIndex RebuildVideoIndex(const VideoFile& file, const std::shared_ptr<MemoryBudget>& budget) {
  DropCachedIndex(file.path);
  return BuildVideoIndex(file, budget);
}

void KeepVideoIndex(const VideoFile& file, const VideoIndex& index) {
  if (const std::optional<FileIdentity> identity = IdentifyFile(file.path);
      identity && file.cacheIndex)
    StoreCachedIndex(file.path, *identity, 0, index);
}

}  // namespace velmor::host
