// SPDX-License-Identifier: MIT
// Frame n of a video file exactly as its index numbers it. A decode starts at a picture the
// decoder marked as a key frame at or before n and goes forward, handing out a picture as frame m
// only when its hash is frame m's; a start that lands anywhere else is given up for an earlier
// one, and at the last for the file's beginning, which is the index's own decode.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "host/media/ffmpeg.h"
#include "host/memory_budget.h"
#include "host/sources/recent_frames.h"
#include "host/sources/two_step_source.h"
#include "host/sources/video_decoder.h"
#include "host/sources/video_index.h"

namespace velmor::host {

// A decoded picture: a reference to the decoder's own buffers, which it keeps alive.
class VideoPicture : public TwoStepSource::Picture {
 public:
  explicit VideoPicture(media::Frame frame) : frame_(std::move(frame)) {}
  const AVFrame& Get() const { return *frame_; }

 private:
  media::Frame frame_;
};

using RecentPictures = RecentFrames<std::shared_ptr<const VideoPicture>>;

// The pictures a decode for frame n keeps, besides n itself: those of frames n - before to
// n + after. Pictures decoded on the way to them are not kept.
struct KeptPictures {
  RecentPictures& pictures;
  int before;
  int after;
};

class IndexedDecoder {
 public:
  // The decoder is opened on the threads the index was made with, at the file's beginning.
  IndexedDecoder(const VideoFile& file, std::shared_ptr<const VideoIndex> index,
                 std::shared_ptr<MemoryBudget> budget);

  const VideoDecoder& Decoder() const { return decoder_; }
  const VideoIndex& Index() const { return *index_; }
  // The file indexed again: the starts that failed under the old index are tried again.
  void SetIndex(std::shared_ptr<const VideoIndex> index);

  // Frame n's picture (0 <= n < the index's frame count), and those kept's in kept.pictures
  // (one already there is not decoded into it again); null when no start gives exactly the
  // index's pictures up to n. Throws media::MediaError.
  std::shared_ptr<const VideoPicture> Decode(int n, const KeptPictures& kept);

 private:
  void SortHashes();
  // The last seek point at or before frame n, as a position in the index's list; -1 for none.
  int SeekPointFor(int n) const;
  void StartUnsynced(int expected);
  // The frame number a picture of this hash stands for when a decode has just started: the first
  // frame at or after lowest_ with the hash, up to n; -1 when none, -2 when only frames after n
  // have it.
  int Locate(uint64_t hash, int n) const;
  // Frame n's picture, decoded on from the decoder's position; null when the decode there does
  // not give exactly the index's pictures up to n.
  std::shared_ptr<const VideoPicture> DecodeForward(int n, const KeptPictures& kept);

  VideoDecoder decoder_;
  std::shared_ptr<const VideoIndex> index_;
  std::vector<std::pair<uint64_t, int>> byHash_;  // (hash, frame), sorted
  media::Frame decoded_;
  bool synced_ = false;  // the decoder's pictures are known to be frames next_, next_ + 1, ...
  int next_ = 0;
  int lowest_ = 0;    // unsynced: the lowest frame number the next picture may be
  int unsynced_ = 0;  // unsynced: pictures put out that matched no frame
  std::set<int> failedPoints_;
};

}  // namespace velmor::host
