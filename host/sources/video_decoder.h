// SPDX-License-Identifier: MIT
// VideoSource's decoder: one open media file and FFmpeg's decoder for its first video stream,
// which puts out the pictures in the order a linear decode does, seeks to a packet and starts
// over. It knows nothing of frame numbers: the index (video_indexer.h) and the clip's seeking by
// it (indexed_decoder.h) give its pictures their numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/media/ffmpeg.h"
#include "host/memory_budget.h"
#include "host/sources/video_index.h"

namespace velmor::host {

inline constexpr int64_t kNoTime = AV_NOPTS_VALUE;

// A file VideoSource reads: the path FFmpeg opens, and the name its messages give it, which is
// the script's path (for a pipe on standard input, not its copy's).
struct VideoFile {
  std::string path;
  std::string name;
  bool cacheIndex = true;  // whether its index may be kept in the cache folder
};

// What a file's first video stream is, read from its container without indexing or decoding
// (beyond what reading the stream's parameters takes).
struct VideoStreamFacts {
  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::size_t leastDecoderBytes = 0;  // what its decoder charges the budget at one thread
};

// Opens file as a decoder does (local files only, the same demuxers, no further file a demuxer
// names) and reads its first video stream's parameters. Throws media::MediaError where the
// decoder's opening would fail.
VideoStreamFacts ProbeVideoFile(const VideoFile& file);

// One open file and its decoder: puts out the pictures of the first video stream in the order a
// linear decode does. Every packet goes to the decoder, damaged or not; a packet it refuses or a
// picture it cannot finish is simply not put out, as in ffmpeg's own decode. Errors are thrown as
// media::MediaError.
class VideoDecoder {
 public:
  // threads: 1, or 0 for frame threads (FFmpeg's choice, or as many as budget holds). budget: the
  // run's, which the decoder's pictures are charged to while it is open; none: no limit.
  VideoDecoder(const VideoFile& file, int threads, std::shared_ptr<MemoryBudget> budget);

  AVStream* Stream() const { return input_->streams[stream_]; }
  int StreamIndex() const { return stream_; }

  // When on, each packet's presentation time is replaced by its number in decode order, so a
  // picture's pts names the packet it came from (the pixels do not depend on it).
  void NumberPackets(bool on) { numberPackets_ = on; }
  // Position and time of packet number sequence (numbered packets only).
  const SeekPoint& PacketPlace(int64_t sequence) const {
    return places_[static_cast<std::size_t>(sequence)];
  }
  int64_t PacketsRead() const { return static_cast<int64_t>(places_.size()); }

  // How far through the file reading is, from 0 to 1.
  double Progress() const;

  // The next picture, or false at the end of the stream.
  bool Next(AVFrame* frame);

  // True once the decode has met damage: a packet or picture the decoder refused or flagged as
  // corrupt, or a read error before the end of the file.
  bool Damaged() const { return damaged_; }

  // Positions the decoder at point's packet; false when the file cannot seek there.
  bool Seek(const SeekPoint& point);

  // Back to the beginning of the file, opened afresh: exactly the state of a linear decode. A file
  // that no longer opens (truncated or replaced while it is read) leaves the decoder closed:
  // every later use gives the same error, and a seek fails.
  void Restart();

 private:
  void CheckOpen() const;
  void Open();
  // The decoder threads to open with, once their pictures are charged to the budget.
  int ChargeThreads(const AVCodecParameters& params);
  void Reset();
  // True while packets are before the seek point the decode starts from.
  bool BeforeStart(const AVPacket& packet) const;
  // Sends the decoder the next packet of the stream, or the end of the stream.
  void Feed();

  std::string path_;
  std::string name_;
  int threads_;
  std::shared_ptr<MemoryBudget> budget_;  // none: no limit
  BudgetHold charge_;                     // the decoder's pictures, from its first opening on
  std::optional<int> opened_;             // the threads it was first opened with, once charged
  media::InputContext input_;
  media::CodecContext decoder_;
  media::Packet packet_;
  int stream_ = -1;
  bool needInput_ = false;
  bool draining_ = false;
  bool finished_ = false;
  bool pending_ = false;  // packet_ waits to be sent again
  std::optional<SeekPoint> from_;
  bool numberPackets_ = false;
  bool damaged_ = false;
  std::vector<SeekPoint> places_;
  std::string closedBy_;  // why the last opening failed, while the decoder is closed
};

}  // namespace velmor::host
