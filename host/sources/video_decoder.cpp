// SPDX-License-Identifier: MIT
#include "host/sources/video_decoder.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "host/cores.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace velmor::host {
namespace {

using media::MediaError;

// Frame threads are FFmpeg's own choice (one per core and one more, at most 16), as the ffmpeg
// command makes it, unless the memory budget holds fewer.
constexpr int kMostDecoderThreads = 16;

// A decoder's pictures are charged to the run's memory budget while it is open: each frame thread
// works on about two, and its references, the pictures on their way out and those a source keeps
// (its cached pictures, a shared source's read-ahead) come to about 14 more.
constexpr std::size_t kPicturesPerThread = 2;
constexpr std::size_t kPicturesBesideThreads = 14;
// Each frame thread beyond the first also holds memory of its own that is not a picture (its
// copy of the decoder's state, its stack and allocator arena): 1.5 MB is charged for it, a little
// more than the 1.3 MB measured for H.264 at 320x240 (40 decoders of 17 threads each held 760 MB
// more than of 4).
constexpr std::size_t kBytesPerThread = std::size_t{3} << 19;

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

}  // namespace

VideoDecoder::VideoDecoder(const VideoFile& file, int threads, std::shared_ptr<MemoryBudget> budget)
    : path_(file.path), name_(file.name), threads_(threads), budget_(std::move(budget)) {
  Open();
}

double VideoDecoder::Progress() const {
  if (!input_ || !input_->pb) return 0;
  const int64_t size = avio_size(input_->pb);
  return size > 0 ? static_cast<double>(avio_tell(input_->pb)) / static_cast<double>(size) : 0;
}

bool VideoDecoder::Next(AVFrame* frame) {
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

bool VideoDecoder::Seek(const SeekPoint& point) {
  if (point.time == kNoTime || !input_ || !decoder_) return false;
  if (av_seek_frame(input_.get(), stream_, point.time, AVSEEK_FLAG_BACKWARD) < 0) return false;
  Reset();
  from_ = point;
  return true;
}

void VideoDecoder::Restart() {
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

void VideoDecoder::CheckOpen() const {
  if (!input_ || !decoder_) {
    throw MediaError(closedBy_.empty() ? "cannot read " + Quoted(name_) + ": it is closed"
                                       : closedBy_);
  }
}

namespace {

// Opens path's container under the safe-open rules (local files only, every demuxer but concat,
// no further file a demuxer names), reads its stream parameters and picks its first video stream
// (stream), the others discarded. name: the file in messages.
media::InputContext OpenVideoInput(const std::string& path, const std::string& name, int& stream) {
  media::InputContext input;
  stream = -1;
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw MediaError("out of memory for " + Quoted(name));
  OpenGuard guard;
  guard.context = raw;
  guard.path = path;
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
  const int opened = avformat_open_input(&raw, path.c_str(), nullptr, &options);
  const std::string logged = media::TakeLoggedError();
  av_dict_free(&options);
  if (opened >= 0) input.reset(raw);
  const auto refused = [&] {
    return MediaError("cannot open " + Quoted(name) + ": it names other files to read" +
                      (guard.format.empty() ? "" : " (" + guard.format + ")") +
                      ", and only a file that holds its own video is read");
  };
  if (!guard.refused && opened == AVERROR(EINVAL)) {
    if (const std::string format = ProbedFormat(path); format == "concat") {
      guard.refused = true;
      guard.format = format;
    }
  }
  if (guard.refused) throw refused();
  if (opened < 0) {
    // FFmpeg's own account of the failure, where it logged one, after the code's text.
    throw MediaError("cannot open " + Quoted(name) + ": " + media::ErrorText(opened) +
                     (logged.empty() ? "" : " (" + logged + ")"));
  }
  // FFmpeg reads a text file as a picture of its characters; that is not footage.
  if (std::string_view(input->iformat->name) == "tty")
    throw MediaError(Quoted(name) + " is a text file, not a video");
  const int found = avformat_find_stream_info(input.get(), nullptr);
  if (guard.refused) throw refused();
  if (found < 0)
    throw MediaError(Quoted(name) + " is not a readable media file: " + media::ErrorText(found));

  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* candidate = input->streams[i];
    if (stream < 0 && candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(candidate->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      stream = static_cast<int>(i);
    } else {
      candidate->discard = AVDISCARD_ALL;
    }
  }
  if (stream < 0) throw MediaError(Quoted(name) + " has no video stream");
  return input;
}

// Bytes of one picture the decoder makes of params' stream, with room for the alignment and
// edges FFmpeg gives its pictures.
std::size_t PictureBytes(const AVCodecParameters& params) {
  const auto format = static_cast<AVPixelFormat>(params.format);
  const int bytes = format == AV_PIX_FMT_NONE ? -1
                                              : av_image_get_buffer_size(format, params.width + 64,
                                                                         params.height + 32, 64);
  return bytes > 0 ? static_cast<std::size_t>(bytes)
                   : static_cast<std::size_t>(std::max(params.width, 1)) *
                         static_cast<std::size_t>(std::max(params.height, 1)) * 3;
}

}  // namespace

VideoStreamFacts ProbeVideoFile(const VideoFile& file) {
  int stream = -1;
  const media::InputContext input = OpenVideoInput(file.path, file.name, stream);
  const AVCodecParameters& params = *input->streams[stream]->codecpar;
  VideoStreamFacts facts;
  facts.width = params.width;
  facts.height = params.height;
  facts.format = static_cast<AVPixelFormat>(params.format);
  facts.codec = params.codec_id;
  facts.leastDecoderBytes = PictureBytes(params) * (kPicturesPerThread + kPicturesBesideThreads);
  return facts;
}

void VideoDecoder::Open() {
  input_ = OpenVideoInput(path_, name_, stream_);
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

int VideoDecoder::ChargeThreads(const AVCodecParameters& params) {
  if (!budget_) return threads_;
  // Opened again (Restart): the pictures of the first opening stay charged, for the same threads.
  if (opened_) return *opened_;
  const std::size_t picture = PictureBytes(params);
  const std::size_t most =
      std::min<std::size_t>(UsableCores() + 1, static_cast<std::size_t>(kMostDecoderThreads));
  // One thread whatever the budget; more from half of what is free, so that the frames keep
  // the rest, and no more than this source's share of the budget (and of what the sources probed
  // before any opened leave spare), so that every source of the script gets its threads; less
  // the least the run's video writer takes for pictures of this size, which opens after the
  // sources.
  const std::size_t least = picture * (kPicturesPerThread + kPicturesBesideThreads);
  const std::size_t perThread = picture * kPicturesPerThread + kBytesPerThread;
  std::size_t threads = 1;
  if (threads_ != 1) {
    const std::size_t share =
        std::min({budget_->Free() / 2, budget_->SourceShare(), budget_->SourceCap(least)});
    const std::size_t writer = budget_->WriterReserve(params.width, params.height);
    const std::size_t room = share > writer ? share - writer : 0;
    if (room > least) threads = std::min(1 + (room - least) / perThread, most);
  }
  const std::size_t charged = least + (threads - 1) * perThread;
  if (!charge_.TryTake(budget_, charged, "the decoder of " + Quoted(name_))) {
    throw MediaError(Quoted(name_) + ": " +
                     budget_->NoRoomFor("its decoder's pictures (" +
                                            std::to_string((charged + kMegabyte - 1) / kMegabyte) +
                                            " MB)",
                                        true));
  }
  // FFmpeg's own count where the budget holds it: the decode the ffmpeg command makes.
  opened_ = threads_ != 1 && threads == most ? threads_ : static_cast<int>(threads);
  return *opened_;
}

void VideoDecoder::Reset() {
  avcodec_flush_buffers(decoder_.get());
  needInput_ = false;
  draining_ = false;
  finished_ = false;
  pending_ = false;
  from_.reset();
}

bool VideoDecoder::BeforeStart(const AVPacket& packet) const {
  if (!from_) return false;
  if (from_->pos >= 0 && packet.pos >= 0) return packet.pos < from_->pos;
  const int64_t time = packet.dts != kNoTime ? packet.dts : packet.pts;
  return time != kNoTime && time < from_->time;
}

void VideoDecoder::Feed() {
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

}  // namespace velmor::host
