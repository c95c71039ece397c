// SPDX-License-Identifier: MIT
#include "host/output/video_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cores.h"
#include "host/media/ffmpeg.h"
#include "host/output/audio_track.h"
#include "host/output/footage_frame_times.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace velmor::output {
namespace {

using media::MediaError;

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

AVPixelFormat HostFormat(const VideoInfo& vi) {
  if (vi.IsYUY2()) return AV_PIX_FMT_YUYV422;
  if (vi.IsRGB32()) return AV_PIX_FMT_BGRA;
  throw MediaError("only YUY2 and RGB32 clips can be written as video");
}

struct EncoderChoice {
  const AVCodec* codec;
  AVPixelFormat format;
  EncoderSettings settings;                    // the user's quality and preset, for this codec
  int fieldOrder = media::kFieldOrderUnknown;  // the footage's, for a video file
  EncoderMemory memory{};                      // threads and look-ahead; FFmpeg's own by default
};

// The encoder that settings name, or, for the default of an .mp4 file, MPEG-4 Visual where this
// FFmpeg has no libx264.
EncoderChoice ChooseVideoEncoder(OutputKind kind, const VideoInfo& vi,
                                 const EncoderSettings& settings) {
  const bool yuy2 = vi.IsYUY2();
  const std::string name = EncoderName(kind, settings);
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec && name == "libx264" && settings.codec.empty() && !settings.crf && !settings.bitrate &&
      settings.preset.empty()) {
    return {avcodec_find_encoder(AV_CODEC_ID_MPEG4), AV_PIX_FMT_YUV420P, {}};
  }
  if (!codec) throw MediaError("this FFmpeg has no " + name + " encoder");
  // FFV1 keeps both formats exactly: YUY2 as its planar 4:2:2, RGB32 with all four bytes; Ut
  // Video keeps YUY2 as 4:2:2 and RGB32 as planar RGB with alpha. The lossy codecs take 4:2:0,
  // which every player decodes.
  AVPixelFormat format = AV_PIX_FMT_YUV420P;
  if (name == "ffv1") format = yuy2 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_BGRA;
  if (name == "utvideo") format = yuy2 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_GBRAP;
  return {codec, format, settings};
}

EncoderChoice ChooseEncoder(OutputKind kind, const VideoInfo& vi,
                            const EncoderSettings& settings = {}) {
  const bool yuy2 = vi.IsYUY2();
  switch (kind) {
    case OutputKind::kMatroska:
    case OutputKind::kAvi:
    case OutputKind::kMp4:
      return ChooseVideoEncoder(kind, vi, settings);
    case OutputKind::kY4m:
      // The YUV4MPEG muxer takes decoded pictures as they are, wrapped in packets.
      return {avcodec_find_encoder(AV_CODEC_ID_WRAPPED_AVFRAME),
              yuy2 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV444P,
              {}};
    case OutputKind::kPng:
      return {avcodec_find_encoder(AV_CODEC_ID_PNG), AV_PIX_FMT_RGB24, {}};
    case OutputKind::kRaw:
      break;
  }
  throw MediaError("raw output is written by the caller, not by a video writer");
}

const char* MuxerName(OutputKind kind) {
  switch (kind) {
    case OutputKind::kMatroska:
      return "matroska";
    case OutputKind::kAvi:
      return "avi";
    case OutputKind::kMp4:
      return "mp4";
    case OutputKind::kY4m:
      return "yuv4mpegpipe";
    default:
      return nullptr;
  }
}

// Refuses, before any frame is made, a frame rate the container cannot hold. An MP4 track counts
// time in units of 1/timescale s, its timescale the rate's numerator doubled up to 10000 or more,
// and a frame may last at most 2^30 of those units; longer frames fail at the first packet.
void CheckFrameRate(OutputKind kind, const VideoInfo& vi, const std::string& name) {
  if (kind != OutputKind::kMp4) return;
  std::int64_t ticksPerFrame = vi.fps_denominator;
  for (std::uint64_t timescale = vi.fps_numerator; timescale < 10000; timescale *= 2)
    ticksPerFrame *= 2;
  if (vi.fps_numerator == 0 || ticksPerFrame > (std::int64_t{1} << 30)) {
    throw MediaError("cannot write " + Quoted(name) + ": an MP4 file cannot hold a frame rate of " +
                     std::to_string(vi.fps_numerator) + "/" + std::to_string(vi.fps_denominator) +
                     " fps, its frames last too long (.mkv can)");
  }
}

// libx264 takes pictures up to 16384 pixels wide and high; beyond, it fails to open with nothing
// but "Generic error in an external library".
constexpr int kX264MostPixels = 16384;

void CheckSize(OutputKind kind, const VideoInfo& vi, const std::string& name,
               const EncoderSettings& settings) {
  if (EncoderName(kind, settings) != "libx264" || !avcodec_find_encoder_by_name("libx264")) return;
  if (vi.width > kX264MostPixels || vi.height > kX264MostPixels) {
    const bool mp4 = kind == OutputKind::kMp4;
    throw MediaError("cannot write " + Quoted(name) + ": " + (mp4 ? "an MP4 file's" : "libx264's") +
                     " H.264 video is at most " + std::to_string(kX264MostPixels) +
                     " pixels wide and high, not " + std::to_string(vi.width) + "x" +
                     std::to_string(vi.height) + (mp4 ? " (.mkv can)" : " (ffv1 can)"));
  }
}

// FFV1 version 3 cuts every picture into slices, and the slices FFmpeg picks for a picture only a
// few pixels wide or high come back wrong (a slice of one row or column decodes as zeros and a
// copy of another row) or cannot be picked at all ("Function not implemented"). Pictures below this
// size are written as version 1, one slice, which holds every size exactly.
constexpr int kFfv1SliceMinimum = 16;

bool Ffv1Slices(int width, int height) {
  return width >= kFfv1SliceMinimum && height >= kFfv1SliceMinimum;
}

std::mutex gFootageMutex;
media::ColourTags gFootage;  // under gFootageMutex
FootageTrack gTrack;         // under gFootageMutex

// What the pixels are, for players: RGB as RGB (full range), YUV in the studio range. YUV made
// from the host's YUY2 has the footage's matrix (BT.601 untold); YUV that swscale makes from
// RGB32 has BT.601's. The primaries and transfer are the footage's, BT.601's where it said
// nothing, so that a player need not guess them.
void TagColours(AVCodecContext& context, AVPixelFormat format, AVPixelFormat source) {
  media::ColourTags footage;
  {
    const std::lock_guard<std::mutex> lock(gFootageMutex);
    footage = gFootage;
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  const bool rgb = desc && (desc->flags & AV_PIX_FMT_FLAG_RGB);
  // RGB of untold footage (the host's own scenes) claims no primaries.
  if (footage.primaries >= 0) {
    context.color_primaries = static_cast<AVColorPrimaries>(footage.primaries);
  } else if (!rgb) {
    context.color_primaries = AVCOL_PRI_SMPTE170M;
  }
  if (footage.transfer >= 0) {
    context.color_trc = static_cast<AVColorTransferCharacteristic>(footage.transfer);
  } else if (!rgb) {
    context.color_trc = AVCOL_TRC_SMPTE170M;
  }
  if (rgb) {
    context.colorspace = AVCOL_SPC_RGB;
    context.color_range = AVCOL_RANGE_JPEG;
  } else {
    const bool fromYuv = source == AV_PIX_FMT_YUYV422;
    context.colorspace = fromYuv && footage.yuvMatrix >= 0
                             ? static_cast<AVColorSpace>(footage.yuvMatrix)
                             : AVCOL_SPC_SMPTE170M;
    context.color_range = AVCOL_RANGE_MPEG;
  }
}

// An encoder opened for frames of vi's size and rate, fed from the host's frames.
class Encoder {
 public:
  // Frames come in as source (packed, one plane) of vi's size.
  Encoder(const EncoderChoice& choice, const VideoInfo& vi, AVPixelFormat source, bool globalHeader)
      : vi_(vi) {
    if (!choice.codec) throw MediaError("this FFmpeg has no encoder for the format");
    const AVPixelFormat format = choice.format;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int xAlign = 1 << desc->log2_chroma_w;
    const int yAlign = 1 << desc->log2_chroma_h;
    if (vi.width % xAlign != 0 || vi.height % yAlign != 0) {
      throw MediaError(std::string(choice.codec->name) + " needs a size that is a multiple of " +
                       std::to_string(xAlign) + "x" + std::to_string(yAlign) + ", not " +
                       std::to_string(vi.width) + "x" + std::to_string(vi.height));
    }
    context_.reset(avcodec_alloc_context3(choice.codec));
    if (!context_) throw MediaError("out of memory for an encoder");
    context_->width = vi.width;
    context_->height = vi.height;
    context_->pix_fmt = format;
    context_->time_base =
        AVRational{static_cast<int>(vi.fps_denominator), static_cast<int>(vi.fps_numerator)};
    context_->framerate =
        AVRational{static_cast<int>(vi.fps_numerator), static_cast<int>(vi.fps_denominator)};
    // FFmpeg's own thread count unless the memory budget holds fewer.
    context_->thread_count = choice.memory.threads;
    TagColours(*context_, format, source);
    const media::PictureTags fields{0, choice.fieldOrder};
    if (fields.Interlaced() || choice.fieldOrder == media::kFieldOrderProgressive)
      context_->field_order = static_cast<AVFieldOrder>(choice.fieldOrder);
    // H.264 says its field order in the stream, as fields coded so; the containers' tags say it
    // for the other codecs.
    if (fields.Interlaced() && std::string_view(choice.codec->name) == "libx264") {
      av_opt_set(context_->priv_data, "x264-params", fields.TopFieldFirst() ? "tff=1" : "bff=1", 0);
    }
    if (globalHeader) context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const std::string name = choice.codec->name;
    if (name == "ffv1") {
      context_->gop_size = 1;
      if (Ffv1Slices(vi.width, vi.height)) {
        // Version 3: slices coded in parallel, each with a CRC.
        context_->level = 3;
        av_opt_set_int(context_->priv_data, "slicecrc", 1, 0);
      } else {
        context_->level = 1;
      }
    } else {
      SetQuality(name, choice.settings);
    }
    if (choice.memory.lookahead >= 0)
      av_opt_set_int(context_->priv_data, "rc-lookahead", choice.memory.lookahead, 0);
    if (const int rc = avcodec_open2(context_.get(), choice.codec, nullptr); rc < 0)
      throw MediaError("cannot open the " + name + " encoder: " + media::ErrorText(rc));
    converter_ = media::NewConverter(vi.width, vi.height, source, vi.width, vi.height, format);
    frame_ = media::NewFrame(format, vi.width, vi.height);
    packet_ = media::NewPacket();
  }

  AVCodecContext* Context() const { return context_.get(); }

  // The quality of a lossy codec: the user's CRF or bitrate, else the codec's default here.
  void SetQuality(const std::string& name, const EncoderSettings& settings) {
    if (settings.bitrate) context_->bit_rate = *settings.bitrate;
    if (name == "libx264" || name == "libx265") {
      const std::string preset = settings.preset.empty() ? kDefaultPreset : settings.preset;
      av_opt_set(context_->priv_data, "preset", preset.c_str(), 0);
      if (!settings.bitrate) {
        const int crf =
            settings.crf.value_or(name == "libx264" ? kDefaultX264Crf : kDefaultX265Crf);
        av_opt_set(context_->priv_data, "crf", std::to_string(crf).c_str(), 0);
      }
      // libx265 otherwise prints its settings on standard error.
      if (name == "libx265") av_opt_set(context_->priv_data, "x265-params", "log-level=error", 0);
    } else if (name == "libvpx-vp9") {
      if (!settings.bitrate) {
        // Constant quality: a CRF with no bitrate to keep to.
        context_->bit_rate = 0;
        av_opt_set_int(context_->priv_data, "crf", settings.crf.value_or(kDefaultVp9Crf), 0);
      }
      av_opt_set(context_->priv_data, "deadline", "good", 0);
      av_opt_set_int(context_->priv_data, "row-mt", 1, 0);
    } else if (name == "mpeg4") {
      if (!settings.bitrate) {
        context_->flags |= AV_CODEC_FLAG_QSCALE;
        context_->global_quality = 2 * FF_QP2LAMBDA;
      }
      context_->gop_size = 12;
    }
  }

  // Sends one frame of rows pitch bytes apart (null: the end of the stream) and hands every
  // packet that comes out to sink.
  template <typename Sink>
  void Send(const uint8_t* rows, int pitch, Sink&& sink) {
    if (rows) {
      if (const int rc = av_frame_make_writable(frame_.get()); rc < 0)
        throw MediaError("cannot reuse the encoder's frame: " + media::ErrorText(rc));
      const uint8_t* src[4] = {rows, nullptr, nullptr, nullptr};
      const int srcStride[4] = {pitch, 0, 0, 0};
      sws_scale(converter_.get(), src, srcStride, 0, vi_.height, frame_->data, frame_->linesize);
      frame_->pts = next_++;
    }
    if (const int rc = avcodec_send_frame(context_.get(), rows ? frame_.get() : nullptr); rc < 0)
      throw MediaError("the encoder refused a frame: " + media::ErrorText(rc));
    for (;;) {
      const int rc = avcodec_receive_packet(context_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) throw MediaError("encoding failed: " + media::ErrorText(rc));
      sink(packet_.get());
      av_packet_unref(packet_.get());
    }
  }

 private:
  VideoInfo vi_;
  media::CodecContext context_;
  media::Scaler converter_;
  media::Frame frame_;
  media::Packet packet_;
  int64_t next_ = 0;
};

class ContainerWriter : public FrameWriter {
 public:
  // pb: where the file goes, when not to path (the writer does not own it).
  // track: the frame times and audio the file carries (none: the constant rate, no audio).
  ContainerWriter(OutputKind kind, const std::string& path, const VideoInfo& vi,
                  const std::string& name, const EncoderSettings& settings = {},
                  AVIOContext* pb = nullptr, const FootageTrack* track = nullptr,
                  std::shared_ptr<host::MemoryBudget> budget = nullptr)
      : name_(Quoted(name)) {
    AVFormatContext* raw = nullptr;
    if (const int rc = avformat_alloc_output_context2(&raw, nullptr, MuxerName(kind), path.c_str());
        rc < 0 || !raw)
      throw MediaError("cannot set up " + name_ + ": " + media::ErrorText(rc));
    output_.reset(raw);
    const media::PictureTags picture = FootagePicture();
    EncoderChoice choice = ChooseEncoder(kind, vi, settings);
    if (HoldsFieldOrder(kind, choice.codec ? choice.codec->name : ""))
      choice.fieldOrder = picture.fieldOrder;
    if (budget && choice.codec) ChargeEncoder(choice, vi, settings.preset, budget);
    encoder_ = std::make_unique<Encoder>(choice, vi, HostFormat(vi),
                                         (output_->oformat->flags & AVFMT_GLOBALHEADER) != 0);
    stream_ = avformat_new_stream(output_.get(), nullptr);
    if (!stream_) throw MediaError("out of memory for a stream");
    stream_->time_base = encoder_->Context()->time_base;
    stream_->avg_frame_rate = encoder_->Context()->framerate;
    if (track && kind != OutputKind::kY4m) {
      if (kind != OutputKind::kAvi && !track->frameTimes.empty()) {
        times_.emplace(*track);
        stream_->time_base = times_->Base();
        // No rate a container would take each frame's length from: the packets carry them.
        stream_->avg_frame_rate = AVRational{0, 1};
      }
      if (!track->audioPath.empty()) audio_ = std::make_unique<AudioTrack>(*output_, *track);
    }
    if (const int rc = avcodec_parameters_from_context(stream_->codecpar, encoder_->Context());
        rc < 0)
      throw MediaError("cannot describe the stream: " + media::ErrorText(rc));
    if (HoldsRotation(kind) && picture.rotation != 0) SetRotation(picture.rotation);
    if (pb) {
      output_->pb = pb;
      output_->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else if (const int rc = avio_open(&output_->pb, path.c_str(), AVIO_FLAG_WRITE); rc < 0) {
      throw MediaError("cannot write " + name_ + ": " + media::ErrorText(rc));
    }
    if (const int rc = avformat_write_header(output_.get(), nullptr); rc < 0)
      throw MediaError("cannot write the header of " + name_ + ": " + media::ErrorText(rc));
  }

  void Write(const VideoFrame& frame) override {
    CheckSize(frame);
    WriteRows(frame.GetReadPtr(), frame.GetPitch());
  }

  void WriteRows(const uint8_t* rows, int pitch) {
    encoder_->Send(rows, pitch, [this](AVPacket* packet) { Mux(packet); });
  }

  std::string Note() const override { return note_; }

  void Finish() override {
    encoder_->Send(nullptr, 0, [this](AVPacket* packet) { Mux(packet); });
    if (audio_) audio_->Finish();
    if (const int rc = av_write_trailer(output_.get()); rc < 0)
      throw MediaError("cannot finish " + name_ + ": " + media::ErrorText(rc));
    if (output_->flags & AVFMT_FLAG_CUSTOM_IO) {
      avio_flush(output_->pb);
      output_->pb = nullptr;
    } else if (const int rc = avio_closep(&output_->pb); rc < 0) {
      throw MediaError("cannot finish " + name_ + ": " + media::ErrorText(rc));
    }
  }

 private:
  // The encoder's own memory, charged to budget before it opens: its threads and look-ahead are
  // those that fit in what the budget has left beside the frames the script's graph will hold
  // when its caches are full (checked before the writer opens), so the graph still fits after.
  void ChargeEncoder(EncoderChoice& choice, const VideoInfo& vi, const std::string& preset,
                     const std::shared_ptr<host::MemoryBudget>& budget) {
    const std::string codec = choice.codec->name;
    const std::size_t graph = budget->Caches().FramesToCome(nullptr, nullptr);
    const std::size_t free = budget->Free();
    const std::size_t room = free > graph ? free - graph : 0;
    std::size_t smallest = 0;
    const std::optional<EncoderMemory> memory = FitEncoderMemory(
        codec, preset, vi.width, vi.height, vi.IsRGB(), host::UsableCores(), room, &smallest);
    const std::string holder = "the encoder of " + name_;
    if (!memory) {
      const std::size_t megabytes = (smallest + host::kMegabyte - 1) / host::kMegabyte;
      std::string what = holder + " (" + codec + "), which keeps " + std::to_string(megabytes) +
                         " MB for " + std::to_string(vi.width) + "x" + std::to_string(vi.height) +
                         " pictures" +
                         (codec == "libx264" ? " at one thread and no look-ahead" : "");
      if (graph > 0) {
        what += " beside the " + std::to_string((graph + host::kMegabyte - 1) / host::kMegabyte) +
                " MB the script's graph holds when its caches are full";
      }
      throw MediaError(budget->NoRoomFor(what + ","));
    }
    if (memory->bytes > 0 && !hold_.TryTake(budget, memory->bytes, holder))
      throw MediaError(budget->NoRoomFor(holder));
    choice.memory = *memory;
    if (codec == "libx264" && memory->threads > 0) {
      // Fewer threads or less look-ahead than libx264's own: slower, and not the bytes a larger
      // budget gives, so the user hears of it.
      const EncoderMemory own = X264OwnMemory(preset, vi.width, vi.height, host::UsableCores());
      note_ = name_ + " is encoded with " + std::to_string(memory->threads) + " of libx264's " +
              std::to_string(own.threads) + " frame threads and " +
              std::to_string(memory->lookahead) + " of its " + std::to_string(own.lookahead) +
              " frames of look-ahead, which fit in " + budget->Name() +
              " beside the script's frames (its own settings take " +
              std::to_string((own.bytes + host::kMegabyte - 1) / host::kMegabyte) +
              " MB; --memory MB or VELMOR_MEMORY raises it)";
    }
  }

  // The turn a player gives the pictures, as the stream's display matrix (counterclockwise).
  void SetRotation(int degrees) {
    int32_t matrix[9];
    av_display_rotation_set(matrix, -degrees);  // it takes the clockwise turn
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    AVPacketSideData* data = av_packet_side_data_new(&stream_->codecpar->coded_side_data,
                                                     &stream_->codecpar->nb_coded_side_data,
                                                     AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix, 0);
    uint8_t* bytes = data ? data->data : nullptr;
#else
    uint8_t* bytes = av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix);
#endif
    if (!bytes) throw MediaError("out of memory for a display matrix");
    std::memcpy(bytes, matrix, sizeof matrix);
  }

  void Mux(AVPacket* packet) {
    // The encoder counts time in frames: the source's times take their place where it gave them.
    if (times_) {
      times_->Stamp(*packet);
      av_packet_rescale_ts(packet, times_->Base(), stream_->time_base);
    } else {
      av_packet_rescale_ts(packet, encoder_->Context()->time_base, stream_->time_base);
    }
    packet->stream_index = stream_->index;
    const int64_t time = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (const int rc = av_interleaved_write_frame(output_.get(), packet); rc < 0)
      throw MediaError("cannot write to " + name_ + ": " + media::ErrorText(rc));
    // The audio up to the frames written goes in beside them.
    if (audio_ && time != AV_NOPTS_VALUE) audio_->WriteUntil(time, stream_->time_base);
  }

  void CheckSize(const VideoFrame& frame) const {
    const AVCodecContext* context = encoder_->Context();
    if (frame.GetHeight() != context->height)
      throw MediaError("a frame does not have the clip's size");
  }

  std::string name_;       // for messages, quoted
  std::string note_;       // how the encoder was fitted to the budget, when it was
  host::BudgetHold hold_;  // the encoder's own memory, given back after the encoder goes
  media::OutputContext output_;
  std::unique_ptr<Encoder> encoder_;  // freed before the file it wrote to
  AVStream* stream_ = nullptr;
  std::optional<FrameTimes> times_;
  std::unique_ptr<AudioTrack> audio_;
};

void WriteFile(const std::string& path, const uint8_t* data, std::size_t size,
               const std::string& name) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw MediaError("cannot write " + Quoted(name) + ": " + std::strerror(errno));
  const bool written = std::fwrite(data, 1, size, file) == size;
  const int writeError = errno;
  if (std::fclose(file) != 0 || !written) {
    throw MediaError("cannot write " + Quoted(name) + ": " +
                     std::strerror(written ? errno : writeError));
  }
}

// Encodes one picture of rows pitch bytes apart, in format source, as a PNG file.
void EncodePng(const std::string& path, const uint8_t* rows, int pitch, AVPixelFormat source,
               const VideoInfo& vi, const std::string& name) {
  Encoder encoder(ChooseEncoder(OutputKind::kPng, vi), vi, source, false);
  std::basic_string<uint8_t> bytes;
  auto keep = [&bytes](AVPacket* packet) {
    bytes.append(packet->data, packet->data + packet->size);
  };
  encoder.Send(rows, pitch, keep);
  encoder.Send(nullptr, 0, keep);
  if (bytes.empty()) throw MediaError("the PNG encoder gave nothing for " + Quoted(name));
  WriteFile(path, bytes.data(), bytes.size(), name);
}

class PngWriter : public FrameWriter {
 public:
  PngWriter(const std::string& path, const VideoInfo& vi, const std::string& name)
      : path_(path), name_(name), vi_(vi) {
    HostFormat(vi);  // refuses other formats before any frame is made
  }

  void Write(const VideoFrame& frame) override {
    if (written_) return;  // a picture holds the first frame only
    if (frame.GetRowSize() != vi_.RowSize() || frame.GetHeight() != vi_.height)
      throw MediaError("a frame does not have the clip's size");
    EncodePng(path_, frame.GetReadPtr(), frame.GetPitch(), HostFormat(vi_), vi_, name_);
    written_ = true;
  }

  void Finish() override {
    if (!written_) throw MediaError("no frame to write to " + Quoted(name_));
  }

 private:
  std::string path_;
  std::string name_;
  VideoInfo vi_;
  bool written_ = false;
};

// What FFmpeg's write callbacks are given (const from libavformat 61 on).
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const uint8_t*;
#else
using WrittenBytes = uint8_t*;
#endif

// A file kept in memory, for a trial write and its reading back.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  int64_t at = 0;

  static int Read(void* opaque, uint8_t* to, int size) {
    auto* file = static_cast<MemoryFile*>(opaque);
    const int64_t left = static_cast<int64_t>(file->bytes.size()) - file->at;
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<int64_t>(left, size));
    std::memcpy(to, file->bytes.data() + file->at, static_cast<std::size_t>(n));
    file->at += n;
    return n;
  }
  static int Write(void* opaque, WrittenBytes from, int size) {
    auto* file = static_cast<MemoryFile*>(opaque);
    const auto end = static_cast<std::size_t>(file->at) + static_cast<std::size_t>(size);
    if (file->bytes.size() < end) file->bytes.resize(end);
    std::memcpy(file->bytes.data() + file->at, from, static_cast<std::size_t>(size));
    file->at += size;
    return size;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(opaque);
    const auto size = static_cast<int64_t>(file->bytes.size());
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += file->at;
        break;
      case SEEK_END:
        offset += size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    file->at = offset;
    return offset;
  }
};

struct AvioDeleter {
  void operator()(AVIOContext* context) const {
    if (context) av_freep(&context->buffer);
    avio_context_free(&context);
  }
};
using Avio = std::unique_ptr<AVIOContext, AvioDeleter>;

Avio NewAvio(MemoryFile& file, bool write) {
  constexpr int kBuffer = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buffer) throw MediaError("out of memory for a trial file");
  AVIOContext* context = avio_alloc_context(buffer, kBuffer, write ? 1 : 0, &file, MemoryFile::Read,
                                            MemoryFile::Write, MemoryFile::Seek);
  if (!context) {
    av_free(buffer);
    throw MediaError("out of memory for a trial file");
  }
  return Avio(context);
}

// The frame rate a file of kind written at vi's rate reads back as (the stream's average rate,
// else its base rate, as VideoSource reads it), found by writing a few small frames into memory
// and reading them back; nothing when such a file cannot be written at all.
std::optional<AVRational> RateReadBack(OutputKind kind, const VideoInfo& vi) {
  VideoInfo small = vi;
  small.width = 16;
  small.height = 16;
  small.pixel_type = VideoInfo::YUY2;
  MemoryFile file;
  try {
    Avio out = NewAvio(file, true);
    ContainerWriter writer(kind, "", small, "trial", {}, out.get());
    const std::vector<uint8_t> grey(16 * 16 * 2, 0x80);
    for (int n = 0; n < 8; ++n) writer.WriteRows(grey.data(), 16 * 2);
    writer.Finish();
    avio_flush(out.get());
  } catch (const MediaError&) {
    return std::nullopt;
  }
  file.at = 0;
  Avio in = NewAvio(file, false);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::nullopt;
  raw->pb = in.get();
  if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) return std::nullopt;
  const media::InputContext input(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0 || raw->nb_streams < 1) return std::nullopt;
  AVRational rate = raw->streams[0]->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = raw->streams[0]->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return std::nullopt;
  av_reduce(&rate.num, &rate.den, rate.num, rate.den, INT32_MAX);
  return rate;
}

// Refuses, before any frame is made, a rate a Matroska or AVI file does not read back exactly.
// Matroska counts time in milliseconds and its reader rounds a frame's duration to a rate of
// terms up to 30000; AVI takes at most 1000 fps.
void CheckRateReadsBack(OutputKind kind, const VideoInfo& vi, const std::string& name) {
  if (kind != OutputKind::kMatroska && kind != OutputKind::kAvi) return;
  if (vi.fps_numerator == 0 || vi.fps_denominator == 0) return;
  const bool matroska = kind == OutputKind::kMatroska;
  const std::string rate =
      std::to_string(vi.fps_numerator) + "/" + std::to_string(vi.fps_denominator);
  const std::string start = "cannot write " + Quoted(name) + ": " +
                            (matroska ? "a Matroska" : "an AVI") +
                            " file cannot hold a frame rate of " + rate + " fps";
  const std::string limit =
      matroska ? "at most 1000 fps, a rate whose terms are at most 30000" : "at most 1000 fps";
  const std::string others = ".y4m holds any rate";
  if (uint64_t{vi.fps_numerator} > uint64_t{vi.fps_denominator} * 1000)
    throw MediaError(start + ": " + limit + " (" + others + ")");
  int num = 0, den = 0;
  av_reduce(&num, &den, vi.fps_numerator, vi.fps_denominator, INT32_MAX);
  const std::optional<AVRational> back = RateReadBack(kind, vi);
  if (!back) throw MediaError(start + ": " + limit + " (" + others + ")");
  if (back->num != num || back->den != den) {
    throw MediaError(start + " exactly: it reads back as " + std::to_string(back->num) + "/" +
                     std::to_string(back->den) + " (" + limit + "; " + others + ")");
  }
}

}  // namespace

void SetFootageTrack(const FootageTrack& track) {
  const std::lock_guard<std::mutex> lock(gFootageMutex);
  gTrack = track;
}

void SetFootageColours(const media::ColourTags& tags) {
  const std::lock_guard<std::mutex> lock(gFootageMutex);
  gFootage = tags;
}

std::unique_ptr<FrameWriter> OpenFrameWriter(OutputKind kind, const std::string& path,
                                             const VideoInfo& vi, const std::string& name,
                                             const EncoderSettings& encoder,
                                             std::shared_ptr<host::MemoryBudget> budget) {
  const std::string& shown = name.empty() ? path : name;
  media::QuietLogging();
  HostFormat(vi);
  if (kind == OutputKind::kPng) return std::make_unique<PngWriter>(path, vi, shown);
  if (kind == OutputKind::kRaw)
    throw MediaError("raw output is written by the caller, not by a video writer");
  CheckFrameRate(kind, vi, shown);
  CheckRateReadsBack(kind, vi, shown);
  if (const std::string problem = EncoderSettingsProblem(kind, encoder); !problem.empty())
    throw MediaError("cannot write " + Quoted(shown) + ": " + problem);
  CheckSize(kind, vi, shown, encoder);
  FootageTrack track;
  {
    const std::lock_guard<std::mutex> lock(gFootageMutex);
    track = gTrack;
  }
  return std::make_unique<ContainerWriter>(kind, path, vi, shown, encoder, nullptr, &track,
                                           std::move(budget));
}

void WritePng(const std::string& path, const unsigned char* rgb, int pitch, int width, int height,
              const std::string& name) {
  media::QuietLogging();
  VideoInfo vi{};
  vi.width = width;
  vi.height = height;
  vi.fps_numerator = 1;
  vi.fps_denominator = 1;
  vi.num_frames = 1;
  vi.pixel_type = VideoInfo::BGR24;
  EncodePng(path, rgb, pitch, AV_PIX_FMT_RGB24, vi, name.empty() ? path : name);
}

}  // namespace velmor::output
