// SPDX-License-Identifier: MIT
#include "host/sources/video_source.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "host/cores.h"
#include "host/environment.h"
#include "host/frame_cache.h"
#include "host/media/ffmpeg.h"
#include "host/memory_budget.h"
#include "host/signature.h"
#include "host/sources/index_progress.h"
#include "host/sources/standard_input.h"
#include "host/sources/two_step_source.h"
#include "host/sources/video_index.h"
#include "host/sources/video_path.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
}

namespace velmor::host {
namespace {

std::mutex gOpenedMutex;
std::vector<std::string> gOpened;
std::vector<media::ColourTags> gOpenedColours;  // distinct descriptions, under gOpenedMutex

// The source's colours as its YUY2 frames hold them: its primaries and transfer as tagged; its
// matrix where it is YUV and tagged, else BT.601's, which the conversion assumes for an untagged
// source and uses for an RGB one.
void RecordColours(const AVCodecParameters& parameters) {
  // Read as plain integers: a damaged file may hold any value in these enums' fields, and only
  // a value FFmpeg has a name for is carried.
  int primaries = 0, transfer = 0, matrix = 0;
  std::memcpy(&primaries, &parameters.color_primaries, sizeof primaries);
  std::memcpy(&transfer, &parameters.color_trc, sizeof transfer);
  std::memcpy(&matrix, &parameters.color_space, sizeof matrix);
  media::ColourTags tags;
  if (primaries > AVCOL_PRI_RESERVED0 && primaries < AVCOL_PRI_NB &&
      primaries != AVCOL_PRI_UNSPECIFIED &&
      av_color_primaries_name(static_cast<AVColorPrimaries>(primaries))) {
    tags.primaries = primaries;
  }
  if (transfer > AVCOL_TRC_RESERVED0 && transfer < AVCOL_TRC_NB &&
      transfer != AVCOL_TRC_UNSPECIFIED &&
      av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(transfer))) {
    tags.transfer = transfer;
  }
  const bool yuvMatrix = matrix > AVCOL_SPC_RGB && matrix < AVCOL_SPC_NB &&
                         matrix != AVCOL_SPC_UNSPECIFIED && matrix != AVCOL_SPC_RESERVED &&
                         av_color_space_name(static_cast<AVColorSpace>(matrix));
  tags.yuvMatrix = yuvMatrix ? matrix : AVCOL_SPC_SMPTE170M;
  const std::lock_guard<std::mutex> lock(gOpenedMutex);
  if (std::find(gOpenedColours.begin(), gOpenedColours.end(), tags) == gOpenedColours.end())
    gOpenedColours.push_back(tags);
}

using media::MediaError;

// Decoded pictures kept for repeated and backward requests.
constexpr std::size_t kCachedFrames = 8;
// Pictures before the one asked for that a decode also keeps.
constexpr int kKeptBefore = 1;
// Seek points tried (each further back than the last) before decoding from the beginning.
constexpr int kSeekAttempts = 4;
// Pictures a decode started at a seek point may put out before one matches the index: the
// pictures a broken start gives (references it lacks) come first, then the key picture.
constexpr int kSyncSlack = 64;

constexpr int64_t kNoTime = AV_NOPTS_VALUE;
// Bytes swscale may write past the end of a row (32 seen in FFmpeg 5.1), with room to spare.
constexpr int kRowSlack = 64;

// Decoder threads for sound streams: FFmpeg's own choice (one per core and one more, at most 16),
// as the ffmpeg command makes it, unless the memory budget holds fewer.
constexpr int kDecoderThreads = 0;
constexpr int kMostDecoderThreads = 16;

// A decoder's pictures are charged to the run's memory budget while it is open: each frame thread
// works on about two, and its references, the pictures on their way out and those a source keeps
// (its cached pictures, a shared source's read-ahead) come to about 14 more.
constexpr std::size_t kPicturesPerThread = 2;
constexpr std::size_t kPicturesBesideThreads = 14;

// A script error "VideoSource: message" raised through the environment.
[[noreturn]] void Raise(IScriptEnvironment* env, const std::string& message) {
  env->ThrowError("VideoSource: %s", message.c_str());
  __builtin_unreachable();  // ThrowError never returns; the call through the interface hides it
}

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// The opening of one file on this thread: a demuxer may read the file it was given and nothing
// else. Playlists (hls), lists (concat), image sequences and the like name further files; FFmpeg
// opens every one of them through the context's io_open, which refuses all but the first.
struct OpenGuard {
  AVFormatContext* context = nullptr;
  std::string path;
  decltype(AVFormatContext::io_open) open = nullptr;  // FFmpeg's own
  bool opened = false;
  bool refused = false;
  std::string format;  // the demuxer that asked for another file, when known
};
thread_local OpenGuard* tOpening = nullptr;

int OpenOnlyTheFile(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                    AVDictionary** options) {
  OpenGuard* guard = tOpening;
  if (guard && context == guard->context && !guard->opened && guard->path == url) {
    guard->opened = true;
    return guard->open(context, pb, url, flags, options);
  }
  if (guard && !guard->refused) {
    guard->refused = true;
    if (context->iformat) guard->format = context->iformat->name;
  }
  return AVERROR(EPERM);
}

// The demuxers a file may be read with: every one this FFmpeg has but concat, which opens the
// files its list names through contexts of its own, out of io_open's reach.
const std::string& ReadableFormats() {
  static const std::string formats = [] {
    std::string list;
    void* at = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&at)) {
      if (std::string_view(format->name) == "concat") continue;
      if (!list.empty()) list += ',';
      list += format->name;
    }
    return list;
  }();
  return formats;
}

// The demuxer FFmpeg's probe picks for the start of the file at path, or "" (for a message only).
std::string ProbedFormat(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return "";
  std::vector<unsigned char> start(4096 + AVPROBE_PADDING_SIZE, 0);
  const std::size_t got = std::fread(start.data(), 1, 4096, file);
  std::fclose(file);
  AVProbeData probe{};
  probe.filename = path.c_str();
  probe.buf = start.data();
  probe.buf_size = static_cast<int>(got);
  const AVInputFormat* format = av_probe_input_format(&probe, 1);
  return format ? format->name : "";
}

// A file VideoSource reads: the path FFmpeg opens, and the name its messages give it, which is
// the script's path (for a pipe on standard input, not its copy's).
struct SourceFile {
  std::string path;
  std::string name;
  bool cacheIndex = true;  // whether its index may be kept in the cache folder
};

// One open file and its decoder: puts out the pictures of the first video stream in the order a
// linear decode does. Every packet goes to the decoder, damaged or not; a packet it refuses or a
// picture it cannot finish is simply not put out, as in ffmpeg's own decode.
class Decoder {
 public:
  // threads: 1, or 0 for frame threads (FFmpeg's choice, or as many as budget holds).
  Decoder(const SourceFile& file, int threads, std::shared_ptr<MemoryBudget> budget)
      : path_(file.path), name_(file.name), threads_(threads), budget_(std::move(budget)) {
    Open();
  }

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
  double Progress() const {
    if (!input_ || !input_->pb) return 0;
    const int64_t size = avio_size(input_->pb);
    return size > 0 ? static_cast<double>(avio_tell(input_->pb)) / static_cast<double>(size) : 0;
  }

  // The next picture, or false at the end of the stream.
  bool Next(AVFrame* frame) {
    CheckOpen();
    for (;;) {
      if (!needInput_) {
        const int rc = avcodec_receive_frame(decoder_.get(), frame);
        if (rc == 0) {
          if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) damaged_ = true;
          return true;
        }
        if (rc != AVERROR_EOF && rc != AVERROR(EAGAIN)) damaged_ = true;
        if (rc == AVERROR_EOF || (draining_ && rc != AVERROR(EAGAIN))) {
          finished_ = true;
          return false;
        }
        // EAGAIN, or a picture that failed: the decoder wants the next packet.
        needInput_ = true;
      }
      if (finished_ || draining_) {
        finished_ = true;
        return false;
      }
      Feed();
    }
  }

  // True once the decode has met damage: a packet or picture the decoder refused or flagged as
  // corrupt, or a read error before the end of the file.
  bool Damaged() const { return damaged_; }

  // Positions the decoder at point's packet; false when the file cannot seek there.
  bool Seek(const SeekPoint& point) {
    if (point.time == kNoTime || !input_ || !decoder_) return false;
    if (av_seek_frame(input_.get(), stream_, point.time, AVSEEK_FLAG_BACKWARD) < 0) return false;
    Reset();
    from_ = point;
    return true;
  }

  // Back to the beginning of the file, opened afresh: exactly the state of a linear decode. A file
  // that no longer opens (truncated or replaced while it is read) leaves the decoder closed:
  // every later use gives the same error, and a seek fails.
  void Restart() {
    input_.reset();
    decoder_.reset();
    stream_ = -1;
    try {
      Open();
    } catch (const MediaError& error) {
      input_.reset();
      decoder_.reset();
      stream_ = -1;
      closedBy_ = error.what();
      throw;
    }
    closedBy_.clear();
  }

 private:
  void CheckOpen() const {
    if (!input_ || !decoder_) {
      throw MediaError(closedBy_.empty() ? "cannot read " + Quoted(name_) + ": it is closed"
                                         : closedBy_);
    }
  }

  void Open() {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw MediaError("out of memory for " + Quoted(name_));
    OpenGuard guard;
    guard.context = raw;
    guard.path = path_;
    guard.open = raw->io_open;
    raw->io_open = OpenOnlyTheFile;
    tOpening = &guard;
    struct Done {
      ~Done() { tOpening = nullptr; }
    } done;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", ReadableFormats().c_str(), 0);
    media::TakeLoggedError();
    const int opened = avformat_open_input(&raw, path_.c_str(), nullptr, &options);
    const std::string logged = media::TakeLoggedError();
    av_dict_free(&options);
    if (opened >= 0) input_.reset(raw);
    const auto refused = [&] {
      return MediaError("cannot open " + Quoted(name_) + ": it names other files to read" +
                        (guard.format.empty() ? "" : " (" + guard.format + ")") +
                        ", and only a file that holds its own video is read");
    };
    if (!guard.refused && opened == AVERROR(EINVAL)) {
      if (const std::string format = ProbedFormat(path_); format == "concat") {
        guard.refused = true;
        guard.format = format;
      }
    }
    if (guard.refused) throw refused();
    if (opened < 0) {
      // FFmpeg's own account of the failure, where it logged one, after the code's text.
      throw MediaError("cannot open " + Quoted(name_) + ": " + media::ErrorText(opened) +
                       (logged.empty() ? "" : " (" + logged + ")"));
    }
    // FFmpeg reads a text file as a picture of its characters; that is not footage.
    if (std::string_view(input_->iformat->name) == "tty")
      throw MediaError(Quoted(name_) + " is a text file, not a video");
    const int found = avformat_find_stream_info(input_.get(), nullptr);
    if (guard.refused) throw refused();
    if (found < 0)
      throw MediaError(Quoted(name_) + " is not a readable media file: " + media::ErrorText(found));

    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      AVStream* stream = input_->streams[i];
      if (stream_ < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        stream_ = static_cast<int>(i);
      } else {
        stream->discard = AVDISCARD_ALL;
      }
    }
    if (stream_ < 0) throw MediaError(Quoted(name_) + " has no video stream");
    AVStream* stream = input_->streams[stream_];

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
      throw MediaError(Quoted(name_) + ": no decoder for its video codec (" +
                       avcodec_get_name(stream->codecpar->codec_id) + ")");
    }
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) throw MediaError("out of memory for a decoder");
    if (const int rc = avcodec_parameters_to_context(decoder_.get(), stream->codecpar); rc < 0)
      throw MediaError(Quoted(name_) + ": bad codec parameters: " + media::ErrorText(rc));
    decoder_->pkt_timebase = stream->time_base;
    // Frame threads give the same pictures as one thread, in the same order, whatever their count.
    decoder_->thread_count = ChargeThreads(*stream->codecpar);
    if (const int rc = avcodec_open2(decoder_.get(), codec, nullptr); rc < 0)
      throw MediaError(Quoted(name_) + ": cannot open the decoder: " + media::ErrorText(rc));
    if (!packet_) packet_ = media::NewPacket();
    Reset();
  }

  // The decoder threads to open with, once their pictures are charged to the budget.
  int ChargeThreads(const AVCodecParameters& params) {
    if (!budget_) return threads_;
    // Opened again (Restart): the pictures of the first opening stay charged, for the same threads.
    if (opened_) return *opened_;
    const auto format = static_cast<AVPixelFormat>(params.format);
    // Room for the alignment and edges FFmpeg gives its pictures.
    const int bytes =
        format == AV_PIX_FMT_NONE
            ? -1
            : av_image_get_buffer_size(format, params.width + 64, params.height + 32, 64);
    const std::size_t picture = bytes > 0
                                    ? static_cast<std::size_t>(bytes)
                                    : static_cast<std::size_t>(std::max(params.width, 1)) *
                                          static_cast<std::size_t>(std::max(params.height, 1)) * 3;
    const std::size_t most =
        std::min<std::size_t>(UsableCores() + 1, static_cast<std::size_t>(kMostDecoderThreads));
    // One thread whatever the budget; more from half of what is free, so that the frames keep
    // the rest, and no more than this source's share of the budget, so that every source of the
    // script gets its threads.
    const std::size_t first = kPicturesPerThread + kPicturesBesideThreads;
    std::size_t threads = 1;
    if (threads_ != 1) {
      const std::size_t room = std::min(budget_->Free() / 2, budget_->SourceShare()) / picture;
      if (room > first) threads = std::min(1 + (room - first) / kPicturesPerThread, most);
    }
    const std::size_t charged = picture * (kPicturesPerThread * threads + kPicturesBesideThreads);
    if (!charge_.TryTake(budget_, charged, "the decoder of " + Quoted(name_))) {
      throw MediaError(
          Quoted(name_) + ": " +
          budget_->NoRoomFor("its decoder's pictures (" +
                                 std::to_string((charged + kMegabyte - 1) / kMegabyte) + " MB)",
                             true));
    }
    // FFmpeg's own count where the budget holds it: the decode the ffmpeg command makes.
    opened_ = threads_ != 1 && threads == most ? threads_ : static_cast<int>(threads);
    return *opened_;
  }

  void Reset() {
    avcodec_flush_buffers(decoder_.get());
    needInput_ = false;
    draining_ = false;
    finished_ = false;
    pending_ = false;
    from_.reset();
  }

  // True while packets are before the seek point the decode starts from.
  bool BeforeStart(const AVPacket& packet) const {
    if (!from_) return false;
    if (from_->pos >= 0 && packet.pos >= 0) return packet.pos < from_->pos;
    const int64_t time = packet.dts != kNoTime ? packet.dts : packet.pts;
    return time != kNoTime && time < from_->time;
  }

  // Sends the decoder the next packet of the stream, or the end of the stream.
  void Feed() {
    if (!pending_) {
      for (;;) {
        // A read error is the end of a damaged file; what came before stands.
        if (const int rc = av_read_frame(input_.get(), packet_.get()); rc < 0) {
          if (rc != AVERROR_EOF) damaged_ = true;
          avcodec_send_packet(decoder_.get(), nullptr);
          draining_ = true;
          needInput_ = false;
          return;
        }
        if (packet_->stream_index == stream_ && !BeforeStart(*packet_)) break;
        av_packet_unref(packet_.get());
      }
      from_.reset();
      if (numberPackets_) {
        const int64_t time = packet_->dts != kNoTime ? packet_->dts : packet_->pts;
        places_.push_back({packet_->pos, time, 0});
        packet_->pts = static_cast<int64_t>(places_.size()) - 1;
      }
    }
    if (packet_->flags & AV_PKT_FLAG_CORRUPT) damaged_ = true;
    const int rc = avcodec_send_packet(decoder_.get(), packet_.get());
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) damaged_ = true;
    // A full decoder takes the packet again once a picture is out.
    pending_ = rc == AVERROR(EAGAIN);
    if (!pending_) av_packet_unref(packet_.get());
    needInput_ = false;
  }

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
std::optional<VideoIndex> DecodeIndex(const SourceFile& file, int threads, bool stopAtDamage,
                                      const std::shared_ptr<MemoryBudget>& budget) {
  const unsigned long errorsBefore = media::LoggedErrors();
  Decoder decoder(file, threads, budget);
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

// Frame threads decode a sound stream exactly as one thread does, but not a damaged one: there
// the concealed pictures can differ from run to run. A file whose decode meets damage (or in
// whose decode anything in the process logs an error) is indexed, and later decoded, on one
// thread.
VideoIndex BuildIndex(const SourceFile& file, const std::shared_ptr<MemoryBudget>& budget) {
  if (std::optional<VideoIndex> index = DecodeIndex(file, kDecoderThreads, true, budget))
    return *index;
  return *DecodeIndex(file, 1, false, budget);
}

// Indexes already in use in this process, so that several clips of one file (the runner's
// workers each open their own) decode it once.
// fromCache: set to whether the index was read from the cache folder.
std::shared_ptr<const VideoIndex> IndexOf(const SourceFile& file,
                                          const std::shared_ptr<MemoryBudget>& budget,
                                          bool* fromCache = nullptr) {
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
    index = std::make_shared<const VideoIndex>(BuildIndex(file, budget));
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

// A decoded picture: a reference to the decoder's own buffers, which it keeps alive.
class VideoPicture : public TwoStepSource::Picture {
 public:
  explicit VideoPicture(media::Frame frame) : frame_(std::move(frame)) {}
  const AVFrame& Get() const { return *frame_; }

 private:
  media::Frame frame_;
};

// A scaler set up for pictures of one kind: format, size, colour matrix and range.
struct Converter {
  media::Scaler scaler;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  int colorspace = 0;
  int range = 0;
};

class VideoSourceClip : public HostClip, public TwoStepSource {
 public:
  // budget: the run's, which the decoder's pictures are charged to; none: no limit.
  VideoSourceClip(const SourceFile& file, unsigned char pixelType,
                  const std::shared_ptr<MemoryBudget>& budget)
      : name_(file.name), file_(file), budget_(budget) {
    index_ = IndexOf(file, budget, &cachedIndex_);
    decoder_.emplace(file, index_->threads, budget);
    if (index_->hashes.empty())
      throw MediaError(Quoted(name_) + ": no picture of its video decodes");
    SortHashes();
    Describe(pixelType);
    decoded_ = media::NewFrame();
    // The first frame is decoded and converted at once, so a file that opens but fails there
    // fails here. The decoder is at the beginning of the file: its pictures are frames 0, 1, ...
    // as indexed.
    synced_ = true;
    next_ = 0;
    const std::shared_ptr<const VideoPicture> first = Decode(0);
    scratch_.resize(ScratchBytes());
    Convert(first->Get(), scratch_.data(), ScratchPitch());
  }

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    if (PVideoFrame frame = converted_.Find(n)) return frame;
    const std::shared_ptr<const Picture> picture = DecodePicture(n, env);
    // swscale writes a little past its rows: into a padded buffer, then the rows into the frame.
    scratch_.resize(ScratchBytes());
    const int pitch = ScratchPitch();
    try {
      Convert(static_cast<const VideoPicture&>(*picture).Get(), scratch_.data(), pitch);
    } catch (const MediaError& e) {
      Raise(env, e.what());
    }
    PVideoFrame out = env->NewVideoFrame(vi_);
    uint8_t* to = out->GetWritePtr();
    for (int y = 0; y < vi_.height; ++y)
      std::memcpy(to + static_cast<std::ptrdiff_t>(y) * out->GetPitch(),
                  scratch_.data() + static_cast<std::ptrdiff_t>(y) * pitch,
                  static_cast<std::size_t>(vi_.RowSize()));
    converted_.Keep(n, out);
    return out;
  }

  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

  std::shared_ptr<const Picture> DecodePicture(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    try {
      if (std::shared_ptr<const VideoPicture> picture = Cached(n)) return picture;
      return Decode(n);
    } catch (const MediaError& e) {
      Raise(env, e.what());
    }
  }

  int ConvertedRowSize() const override { return vi_.RowSize() + kRowSlack; }
  int ConvertedHeight() const override { return vi_.height + 1; }

  void ConvertPicture(const Picture& picture, unsigned char* dst, int pitch) const override {
    try {
      Convert(static_cast<const VideoPicture&>(picture).Get(), dst, pitch);
    } catch (const MediaError& e) {
      throw std::runtime_error(std::string("VideoSource: ") + e.what());
    }
  }

 private:
  void SortHashes() {
    byHash_.clear();
    for (int n = 0; n < index_->FrameCount(); ++n)
      byHash_.emplace_back(index_->hashes[static_cast<std::size_t>(n)], n);
    std::sort(byHash_.begin(), byHash_.end());
  }

  // An index read from the cache that the file no longer decodes as: the entry is dropped and
  // the file indexed again, once. False when the new index no longer fits the clip (its frame
  // count changed) or the index was not the cache's.
  bool Reindex() {
    if (!cachedIndex_) return false;
    cachedIndex_ = false;
    DropCachedIndex(file_.path);
    const VideoIndex fresh = BuildIndex(file_, budget_);
    if (fresh.FrameCount() != vi_.num_frames) {
      throw MediaError(Quoted(name_) + " changed since it was indexed (" +
                       std::to_string(vi_.num_frames) + " frames, now " +
                       std::to_string(fresh.FrameCount()) + "): run again");
    }
    if (const std::optional<FileIdentity> identity = IdentifyFile(file_.path);
        identity && file_.cacheIndex)
      StoreCachedIndex(file_.path, *identity, 0, fresh);
    index_ = std::make_shared<const VideoIndex>(fresh);
    SortHashes();
    failedPoints_.clear();
    cache_.clear();
    converted_.GiveBack();
    return true;
  }

  void Describe(unsigned char pixelType) {
    AVStream* stream = decoder_->Stream();
    RecordColours(*stream->codecpar);
    int width = stream->codecpar->width;
    const int height = stream->codecpar->height;
    if (width <= 0 || height <= 0) throw MediaError(Quoted(name_) + ": the video has no size");
    if (pixelType == VideoInfo::YUY2) {
      width &= ~1;
      if (width == 0) throw MediaError(Quoted(name_) + ": a YUY2 clip needs a width of 2 or more");
    }
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    av_reduce(&rate.num, &rate.den, rate.num, rate.den, std::numeric_limits<int>::max());

    vi_ = VideoInfo{};
    vi_.width = width;
    vi_.height = height;
    vi_.fps_numerator = static_cast<unsigned>(rate.num);
    vi_.fps_denominator = static_cast<unsigned>(rate.den);
    vi_.num_frames = index_->FrameCount();
    vi_.pixel_type = pixelType;
    hostFormat_ = pixelType == VideoInfo::YUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGRA;
  }

  // The picture in the clip's format, into rows of ConvertedRowSize() bytes at pitch, and
  // ConvertedHeight() rows.
  void Convert(const AVFrame& frame, unsigned char* dst, int pitch) const {
    std::unique_ptr<Converter> converter = TakeConverter(frame);
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {pitch, 0, 0, 0};
    const int rows = sws_scale(converter->scaler.get(), frame.data, frame.linesize, 0, frame.height,
                               planes, strides);
    GiveBack(std::move(converter));
    if (rows != vi_.height) throw MediaError(Quoted(name_) + ": cannot convert a decoded frame");
  }

  int ScratchPitch() const { return (ConvertedRowSize() + 63) & ~63; }
  std::size_t ScratchBytes() const {
    return static_cast<std::size_t>(ScratchPitch()) * static_cast<std::size_t>(ConvertedHeight());
  }

  // The last seek point at or before frame n, as a position in the index's list; -1 for none.
  int SeekPointFor(int n) const {
    const std::vector<SeekPoint>& points = index_->seekPoints;
    auto it = std::upper_bound(points.begin(), points.end(), n,
                               [](int frame, const SeekPoint& p) { return frame < p.frame; });
    return static_cast<int>(it - points.begin()) - 1;
  }

  std::shared_ptr<const VideoPicture> Decode(int n) {
    int point = SeekPointFor(n);
    while (point >= 0 && failedPoints_.count(point)) --point;
    const int pointFrame =
        point >= 0 ? index_->seekPoints[static_cast<std::size_t>(point)].frame : 0;
    // Going on from where the decoder is costs less than a seek when no seek point lies between,
    // or when n is only a few frames ahead.
    if (synced_ && next_ <= n &&
        (pointFrame <= next_ || n - next_ <= static_cast<int>(kCachedFrames))) {
      if (auto picture = DecodeForward(n)) return picture;
    }
    // Seek points further and further back: a start that does not reach n exactly (a key flag
    // that lied, a seek the file cannot do) is given up and not tried again.
    int attempt = point;
    for (int tries = 0; tries < kSeekAttempts && attempt >= 0; ++tries) {
      const SeekPoint& start = index_->seekPoints[static_cast<std::size_t>(attempt)];
      const int at = attempt;
      attempt -= 1 << tries;
      if (failedPoints_.count(at)) continue;
      if (!decoder_->Seek(start)) {
        failedPoints_.insert(at);
        continue;
      }
      StartUnsynced(start.frame);
      if (auto picture = DecodeForward(n)) return picture;
      failedPoints_.insert(at);
    }
    // From the beginning of the file, which is the index's own decode.
    decoder_->Restart();
    synced_ = true;
    next_ = 0;
    if (auto picture = DecodeForward(n)) return picture;
    if (Reindex()) return Decode(n);
    throw MediaError(Quoted(name_) + ": frame " + std::to_string(n) +
                     " does not decode as it did when the file was indexed");
  }

  void StartUnsynced(int expected) {
    synced_ = false;
    lowest_ = std::max(0, expected - kSyncSlack);
    unsynced_ = 0;
  }

  // The frame number a picture of this hash stands for when a decode has just started: the first
  // frame at or after lowest_ with the hash, up to n; -1 when none, -2 when only frames after n
  // have it.
  int Locate(uint64_t hash, int n) const {
    auto it = std::lower_bound(byHash_.begin(), byHash_.end(), std::make_pair(hash, lowest_));
    if (it == byHash_.end() || it->first != hash) return -1;
    return it->second <= n ? it->second : -2;
  }

  // Frame n's picture, decoded on from the decoder's position; null when the decode there does
  // not give exactly the index's pictures up to n.
  std::shared_ptr<const VideoPicture> DecodeForward(int n) {
    while (decoder_->Next(decoded_.get())) {
      const uint64_t hash = PictureHash(*decoded_);
      int number;
      if (synced_) {
        if (next_ >= vi_.num_frames || index_->hashes[static_cast<std::size_t>(next_)] != hash) {
          av_frame_unref(decoded_.get());
          synced_ = false;
          return nullptr;
        }
        number = next_++;
      } else {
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
      // Frame n is kept, and the one before it, which the motion mask asks for next; the
      // pictures decoded on the way to them are not.
      std::shared_ptr<const VideoPicture> picture;
      if (number <= n && n - number <= kKeptBefore) {
        picture = Cached(number);
        if (!picture) {
          media::Frame kept = media::NewFrame();
          av_frame_move_ref(kept.get(), decoded_.get());
          picture = std::make_shared<const VideoPicture>(std::move(kept));
          Remember(number, picture);
        }
      }
      av_frame_unref(decoded_.get());
      if (number == n) return picture;
    }
    synced_ = false;
    return nullptr;
  }

  // A scaler for pictures like frame, from those not in use (made or set up again when none
  // fits); given back after use, so each thread converting at a time has one of its own.
  std::unique_ptr<Converter> TakeConverter(const AVFrame& frame) const {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    // A damaged file can give any number here: read as plain ints, never as the enums.
    int colorspace = 0, range = 0;
    std::memcpy(&colorspace, &frame.colorspace, sizeof colorspace);
    std::memcpy(&range, &frame.color_range, sizeof range);
    const auto fits = [&](const Converter& c) {
      return c.format == format && c.width == frame.width && c.height == frame.height &&
             c.colorspace == colorspace && c.range == range;
    };
    std::unique_ptr<Converter> converter;
    {
      const std::lock_guard<std::mutex> lock(convertersMutex_);
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [&](const std::unique_ptr<Converter>& c) { return fits(*c); });
      if (it == idle_.end() && !idle_.empty()) it = idle_.begin();
      if (it != idle_.end()) {
        converter = std::move(*it);
        idle_.erase(it);
      }
    }
    if (converter && fits(*converter)) return converter;
    if (!converter) converter = std::make_unique<Converter>();
    // A file of odd width feeds YUY2 its even part: the last column is left out, not scaled in.
    const int fromWidth = frame.width == vi_.width + 1 ? vi_.width : frame.width;
    converter->scaler =
        media::NewConverter(fromWidth, frame.height, format, vi_.width, vi_.height, hostFormat_);
    // As ffmpeg's own scaler: the picture's matrix (BT.601 when untagged or unknown) and its
    // range when tagged; the host's format keeps its own range.
    int* inverse = nullptr;
    int* table = nullptr;
    int fromFull = 0, toFull = 0, brightness = 0, contrast = 0, saturation = 0;
    sws_getColorspaceDetails(converter->scaler.get(), &inverse, &fromFull, &table, &toFull,
                             &brightness, &contrast, &saturation);
    const int* matrix = sws_getCoefficients(colorspace);
    if (range == AVCOL_RANGE_MPEG || range == AVCOL_RANGE_JPEG)
      fromFull = range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(converter->scaler.get(), matrix, fromFull, matrix, toFull, brightness,
                             contrast, saturation);
    converter->format = format;
    converter->width = frame.width;
    converter->height = frame.height;
    converter->colorspace = colorspace;
    converter->range = range;
    return converter;
  }

  void GiveBack(std::unique_ptr<Converter> converter) const {
    const std::lock_guard<std::mutex> lock(convertersMutex_);
    idle_.push_back(std::move(converter));
  }

  std::shared_ptr<const VideoPicture> Cached(int index) const {
    for (const auto& [cachedIndex, picture] : cache_)
      if (cachedIndex == index) return picture;
    return nullptr;
  }

  void Remember(int index, std::shared_ptr<const VideoPicture> picture) {
    if (cache_.size() == kCachedFrames) cache_.pop_front();
    cache_.emplace_back(index, std::move(picture));
  }

  std::string name_;
  SourceFile file_;
  std::shared_ptr<MemoryBudget> budget_;
  bool cachedIndex_ = false;  // index_ was read from the cache folder, and not checked since
  VideoInfo vi_{};
  std::optional<Decoder> decoder_;
  std::shared_ptr<const VideoIndex> index_;
  std::vector<std::pair<uint64_t, int>> byHash_;  // (hash, frame), sorted
  media::Frame decoded_;
  AVPixelFormat hostFormat_ = AV_PIX_FMT_YUYV422;
  bool synced_ = false;  // the decoder's pictures are known to be frames next_, next_ + 1, ...
  int next_ = 0;
  int lowest_ = 0;    // unsynced: the lowest frame number the next picture may be
  int unsynced_ = 0;  // unsynced: pictures put out that matched no frame
  std::set<int> failedPoints_;
  std::deque<std::pair<int, std::shared_ptr<const VideoPicture>>> cache_;
  // The frames GetFrame served last. A shared source may call it from its reader or a worker in
  // turn, so it gives them back only at its own requests.
  FrameCache converted_{budget_, static_cast<int>(kCachedFrames), true};
  std::vector<uint8_t> scratch_;  // GetFrame's conversion, before it is copied into a frame
  mutable std::mutex convertersMutex_;
  mutable std::vector<std::unique_ptr<Converter>> idle_;  // scalers not in use
};

AVSValue CreateVideoSource(AVSValue args, void*, IScriptEnvironment* env) {
  const char* path = args[0].AsString("");
  const char* pixelType = args[1].AsString("YUY2");
  return AVSValue(OpenVideoSource(env, path, pixelType));
}

}  // namespace

PClip OpenVideoSource(IScriptEnvironment* env, const std::string& path,
                      const std::string& pixelType) {
  unsigned char type = VideoInfo::YUY2;
  if (SameName(pixelType, "RGB32")) {
    type = VideoInfo::BGR32;
  } else if (!SameName(pixelType, "YUY2")) {
    Raise(env, "pixel_type must be \"YUY2\" or \"RGB32\", not \"" + pixelType + "\"");
  }
  SourceFile file{path, path};
  std::optional<std::string> copy;
  try {
    copy = PipedStandardInputCopy(path);
  } catch (const MediaError& e) {
    Raise(env, e.what());
  }
  if (copy) {
    // The copy's identity means nothing once the process ends: its index is not kept.
    file.path = *copy;
    file.cacheIndex = false;
  } else if (const std::string refused = RefusedVideoPath(path); !refused.empty()) {
    Raise(env, refused);
  } else {
    const std::lock_guard<std::mutex> lock(gOpenedMutex);
    if (std::find(gOpened.begin(), gOpened.end(), path) == gOpened.end()) gOpened.push_back(path);
  }
  media::QuietLogging();
  try {
    const auto* host = dynamic_cast<const Environment*>(env);
    return PClip(new VideoSourceClip(file, type, host ? host->Options().budget : nullptr));
  } catch (const MediaError& e) {
    Raise(env, e.what());
  }
}

std::vector<std::string> OpenedVideoFiles() {
  const std::lock_guard<std::mutex> lock(gOpenedMutex);
  return gOpened;
}

std::vector<media::ColourTags> OpenedVideoColours() {
  const std::lock_guard<std::mutex> lock(gOpenedMutex);
  return gOpenedColours;
}

void RegisterVideoBuiltins(Environment& env) {
  env.AddFunction("VideoSource", "s[pixel_type]s", CreateVideoSource, nullptr);
}

}  // namespace velmor::host
