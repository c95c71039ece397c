// SPDX-License-Identifier: MIT
#include "host/sources/indexed_decoder.h"

#include <algorithm>

namespace velmor::host {
namespace {

// Seek points tried (each further back than the last) before decoding from the beginning.
constexpr int kSeekAttempts = 4;
// Pictures a decode started at a seek point may put out before one matches the index: the
// pictures a broken start gives (references it lacks) come first, then the key picture.
constexpr int kSyncSlack = 64;
// Frames ahead of the decoder's position that are decoded on to rather than sought.
constexpr int kFewFramesAhead = 8;

}  // namespace

IndexedDecoder::IndexedDecoder(const VideoFile& file, std::shared_ptr<const VideoIndex> index,
                               std::shared_ptr<MemoryBudget> budget)
    : decoder_(file, index->threads, std::move(budget)),
      index_(std::move(index)),
      decoded_(media::NewFrame()),
      synced_(true),
      next_(0) {
  SortHashes();
}

void IndexedDecoder::SetIndex(std::shared_ptr<const VideoIndex> index) {
  index_ = std::move(index);
  SortHashes();
  failedPoints_.clear();
}

void IndexedDecoder::SortHashes() {
  byHash_.clear();
  for (int n = 0; n < index_->FrameCount(); ++n)
    byHash_.emplace_back(index_->hashes[static_cast<std::size_t>(n)], n);
  std::sort(byHash_.begin(), byHash_.end());
}

int IndexedDecoder::SeekPointFor(int n) const {
  const std::vector<SeekPoint>& points = index_->seekPoints;
  auto it = std::upper_bound(points.begin(), points.end(), n,
                             [](int frame, const SeekPoint& p) { return frame < p.frame; });
  return static_cast<int>(it - points.begin()) - 1;
}

std::shared_ptr<const VideoPicture> IndexedDecoder::Decode(int n, const KeptPictures& kept) {
  int point = SeekPointFor(n);
  while (point >= 0 && failedPoints_.count(point)) --point;
  const int pointFrame = point >= 0 ? index_->seekPoints[static_cast<std::size_t>(point)].frame : 0;
  // Going on from where the decoder is costs less than a seek when no seek point lies between,
  // or when n is only a few frames ahead.
  if (synced_ && next_ <= n && (pointFrame <= next_ || n - next_ <= kFewFramesAhead)) {
    if (auto picture = DecodeForward(n, kept)) return picture;
  }
  // Seek points further and further back: a start that does not reach n exactly (a key flag
  // that lied, a seek the file cannot do) is given up and not tried again.
  int attempt = point;
  for (int tries = 0; tries < kSeekAttempts && attempt >= 0; ++tries) {
    const SeekPoint& start = index_->seekPoints[static_cast<std::size_t>(attempt)];
    const int at = attempt;
    attempt -= 1 << tries;
    if (failedPoints_.count(at)) continue;
    if (!decoder_.Seek(start)) {
      failedPoints_.insert(at);
      continue;
    }
    StartUnsynced(start.frame);
    if (auto picture = DecodeForward(n, kept)) return picture;
    failedPoints_.insert(at);
  }
  // From the beginning of the file, which is the index's own decode.
  decoder_.Restart();
  synced_ = true;
  next_ = 0;
  return DecodeForward(n, kept);
}

void IndexedDecoder::StartUnsynced(int expected) {
  synced_ = false;
  lowest_ = std::max(0, expected - kSyncSlack);
  unsynced_ = 0;
}

int IndexedDecoder::Locate(uint64_t hash, int n) const {
  auto it = std::lower_bound(byHash_.begin(), byHash_.end(), std::make_pair(hash, lowest_));
  if (it == byHash_.end() || it->first != hash) return -1;
  return it->second <= n ? it->second : -2;
}

std::shared_ptr<const VideoPicture> IndexedDecoder::DecodeForward(int n, const KeptPictures& kept) {
  // The decode goes on past n to the last frame kept after it, while it keeps to the index.
  const int last = std::min(n + kept.after, index_->FrameCount() - 1);
  std::shared_ptr<const VideoPicture> found;  // frame n's, once decoded
  while (decoder_.Next(decoded_.get())) {
    const uint64_t hash = PictureHash(*decoded_);
    int number;
    if (synced_) {
      if (next_ >= index_->FrameCount() ||
          index_->hashes[static_cast<std::size_t>(next_)] != hash) {
        av_frame_unref(decoded_.get());
        synced_ = false;
        return found;
      }
      number = next_++;
    } else {
      // Before frame n is found: a decode that has found it stays synced until it ends.
      number = Locate(hash, n);
      if (number == -2 || (number == -1 && ++unsynced_ > kSyncSlack + (n - lowest_))) {
        av_frame_unref(decoded_.get());
        return nullptr;
      }
      if (number == -1) {
        av_frame_unref(decoded_.get());
        continue;
      }
      synced_ = true;
      next_ = number + 1;
    }
    std::shared_ptr<const VideoPicture> picture;
    if (number >= n - kept.before && number <= last) {
      picture = kept.pictures.Find(number);
      if (!picture) {
        media::Frame held = media::NewFrame();
        av_frame_move_ref(held.get(), decoded_.get());
        picture = std::make_shared<const VideoPicture>(std::move(held));
        kept.pictures.Remember(number, picture);
      }
    }
    av_frame_unref(decoded_.get());
    if (number == n) found = picture;
    if (number == last) return found;
  }
  synced_ = false;
  return found;
}

}  // namespace velmor::host
