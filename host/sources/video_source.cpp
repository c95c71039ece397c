#include "host/sources/video_source.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "host/environment.h"
#include "host/media/ffmpeg.h"
#include "host/signature.h"
#include "host/sources/video_path.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/rational.h>
}

namespace velmor::host {
namespace {

using media::MediaError;

// Decoded frames kept for repeated and backward requests.
constexpr std::size_t kCachedFrames = 8;
// How many earlier key frames a request tries when a seek lands after the frame it wants.
constexpr int kSeekAttempts = 3;

constexpr int64_t kNoTime = AV_NOPTS_VALUE;

// A script error "VideoSource: message" raised through the environment.
[[noreturn]] void Raise(IScriptEnvironment* env, const std::string& message) {
  env->ThrowError("VideoSource: %s", message.c_str());
  __builtin_unreachable();  // ThrowError never returns; the call through the interface hides it
}

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

struct KeyFrame {
  int frame;    // its frame number
  int64_t dts;  // its decode time (or presentation time, when the file has no decode times)
};

struct PacketTimes {
  int64_t pts, dts;
  bool key;
};

class VideoSourceClip : public HostClip {
 public:
  VideoSourceClip(const std::string& path, unsigned char pixelType, IScriptEnvironment* env)
      : path_(path), env_(env) {
    Open(pixelType);
    // A file whose first frame does not decode is refused at once, not at its first request.
    Decode(0);
  }

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    env_ = env;
    try {
      if (PVideoFrame frame = Cached(n)) return frame;
      return Decode(n);
    } catch (const MediaError& e) {
      Raise(env, e.what());
    }
  }

  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  void Open(unsigned char pixelType) {
    AVFormatContext* raw = nullptr;
    if (const int rc = avformat_open_input(&raw, path_.c_str(), nullptr, nullptr); rc < 0)
      throw MediaError("cannot open " + Quoted(path_) + ": " + media::ErrorText(rc));
    input_.reset(raw);
    // FFmpeg reads a text file as a picture of its characters; that is not footage.
    if (std::string_view(input_->iformat->name) == "tty")
      throw MediaError(Quoted(path_) + " is a text file, not a video");
    if (const int rc = avformat_find_stream_info(input_.get(), nullptr); rc < 0)
      throw MediaError(Quoted(path_) + " is not a readable media file: " + media::ErrorText(rc));

    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      AVStream* stream = input_->streams[i];
      if (stream_ < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        stream_ = static_cast<int>(i);
      } else {
        stream->discard = AVDISCARD_ALL;
      }
    }
    if (stream_ < 0) throw MediaError(Quoted(path_) + " has no video stream");
    AVStream* stream = input_->streams[stream_];

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
      throw MediaError(Quoted(path_) + ": no decoder for its video codec (" +
                       avcodec_get_name(stream->codecpar->codec_id) + ")");
    }
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) throw MediaError("out of memory for a decoder");
    if (const int rc = avcodec_parameters_to_context(decoder_.get(), stream->codecpar); rc < 0)
      throw MediaError(Quoted(path_) + ": bad codec parameters: " + media::ErrorText(rc));
    decoder_->thread_count = 0;
    if (const int rc = avcodec_open2(decoder_.get(), codec, nullptr); rc < 0)
      throw MediaError(Quoted(path_) + ": cannot open the decoder: " + media::ErrorText(rc));

    BuildIndex();
    reorders_ = stream->codecpar->video_delay > 0;

    int width = stream->codecpar->width;
    const int height = stream->codecpar->height;
    if (width <= 0 || height <= 0) throw MediaError(Quoted(path_) + ": the video has no size");
    if (pixelType == VideoInfo::YUY2) {
      width &= ~1;
      if (width == 0) throw MediaError(Quoted(path_) + ": a YUY2 clip needs a width of 2 or more");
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
    vi_.num_frames = frameCount_;
    vi_.pixel_type = pixelType;
    hostFormat_ = pixelType == VideoInfo::YUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGRA;

    packet_ = media::NewPacket();
    decoded_ = media::NewFrame();
  }

  // Reads every packet of the stream once, without decoding: the presentation times number the
  // frames, and the key frames are where decoding may start. A stream whose packets do not all
  // carry a presentation time (AVI, for one) is numbered in decode order instead, counting the
  // frames that come out after each key frame.
  void BuildIndex() {
    std::vector<PacketTimes> packets;
    media::Packet packet = media::NewPacket();
    for (;;) {
      // A read error after some packets is the end of a damaged file; what came before stands.
      if (av_read_frame(input_.get(), packet.get()) < 0) break;
      if (packet->stream_index == stream_ &&
          !(packet->flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_CORRUPT))) {
        packets.push_back({packet->pts, packet->dts, (packet->flags & AV_PKT_FLAG_KEY) != 0});
        if (packet->pts == kNoTime) timed_ = false;
        if (packet->pts == kNoTime && packet->dts == kNoTime)
          throw MediaError(Quoted(path_) + ": its video packets carry no timestamps");
      }
      av_packet_unref(packet.get());
    }
    if (packets.empty()) throw MediaError(Quoted(path_) + " holds no video frames");

    if (timed_) {
      for (const PacketTimes& p : packets) times_.push_back(p.pts);
      std::sort(times_.begin(), times_.end());
      times_.erase(std::unique(times_.begin(), times_.end()), times_.end());
      frameCount_ = static_cast<int>(times_.size());
    } else {
      frameCount_ = static_cast<int>(packets.size());
    }
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const PacketTimes& p = packets[i];
      if (!p.key) continue;
      const int frame = timed_ ? IndexOf(p.pts) : static_cast<int>(i);
      keys_.push_back({frame, p.dts != kNoTime ? p.dts : p.pts});
    }
    if (keys_.empty()) throw MediaError(Quoted(path_) + ": its video has no key frame");
    std::sort(keys_.begin(), keys_.end(),
              [](const KeyFrame& a, const KeyFrame& b) { return a.frame < b.frame; });
  }

  // The frame number of a presentation time, or -1 when the index does not hold it.
  int IndexOf(int64_t time) const {
    auto it = std::lower_bound(times_.begin(), times_.end(), time);
    if (it == times_.end() || *it != time) return -1;
    return static_cast<int>(it - times_.begin());
  }

  // The key frame (position in keys_) at or before frame n, or 0 when n precedes every key frame.
  std::size_t KeyFor(int n) const {
    auto it = std::upper_bound(keys_.begin(), keys_.end(), n,
                               [](int frame, const KeyFrame& k) { return frame < k.frame; });
    return it == keys_.begin() ? 0 : static_cast<std::size_t>(it - keys_.begin()) - 1;
  }

  void SeekTo(std::size_t key) {
    const int rc = av_seek_frame(input_.get(), stream_, keys_[key].dts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) throw MediaError(Quoted(path_) + ": cannot seek: " + media::ErrorText(rc));
    avcodec_flush_buffers(decoder_.get());
    lastDecoded_ = -1;
    draining_ = false;
    finished_ = false;
    // Counted frames start at the key frame itself: packets before it are skipped.
    nextFrame_ = keys_[key].frame;
    startDts_ = keys_[key].dts;
    started_ = false;
  }

  // Decodes forward from the current position, or from a key frame, until frame n comes out.
  PVideoFrame Decode(int n) {
    // Counting frames from a key frame is exact only when the decoder does not reorder them: with
    // B-frames, a key frame may show after frames that lead it, and the decoder drops those after
    // a seek. Such a stream is decoded from its start instead, which is slower but exact.
    const std::size_t key = timed_ || !reorders_ ? KeyFor(n) : 0;
    // Going on from where the decoder is costs less than a seek when no key frame lies between,
    // or when n is only a few frames ahead.
    const bool forward =
        lastDecoded_ >= 0 && lastDecoded_ < n && !finished_ &&
        (keys_[key].frame <= lastDecoded_ || n - lastDecoded_ <= static_cast<int>(kCachedFrames));
    if (forward) {
      if (PVideoFrame frame = DecodeForward(n)) return frame;
    }
    std::size_t start = key;
    for (int attempt = 0; attempt < kSeekAttempts; ++attempt) {
      SeekTo(start);
      if (PVideoFrame frame = DecodeForward(n)) return frame;
      if (start == 0) break;
      start = start > 4 ? start - 4 : 0;
    }
    std::string reason = lastError_ ? " (" + media::ErrorText(lastError_) + ")" : "";
    throw MediaError(Quoted(path_) + ": frame " + std::to_string(n) + " does not decode" + reason);
  }

  // Frame n, or null when the decoder passed it or ran out of data without producing it.
  PVideoFrame DecodeForward(int n) {
    for (;;) {
      int rc = avcodec_receive_frame(decoder_.get(), decoded_.get());
      if (rc == 0) {
        const int index = timed_ ? IndexOf(decoded_->best_effort_timestamp) : nextFrame_++;
        if (decoder_->has_b_frames > 0) reorders_ = true;
        PVideoFrame result;
        if (index >= 0) {
          lastDecoded_ = index;
          if (index <= n && n - index < static_cast<int>(kCachedFrames)) {
            result = Cached(index);
            if (!result) {
              result = Convert(*decoded_);
              Remember(index, result);
            }
            if (index != n) result = PVideoFrame();
          }
        }
        av_frame_unref(decoded_.get());
        if (result) return result;
        if (index > n) return PVideoFrame();
        continue;
      }
      if (rc == AVERROR_EOF) {
        finished_ = true;
        return PVideoFrame();
      }
      if (rc != AVERROR(EAGAIN)) {
        lastError_ = rc;
        finished_ = true;
        return PVideoFrame();
      }
      if (draining_) {
        finished_ = true;
        return PVideoFrame();
      }
      Feed();
    }
  }

  // Sends the decoder the next packet of the stream, or the end of the stream.
  void Feed() {
    for (;;) {
      const int rc = av_read_frame(input_.get(), packet_.get());
      if (rc < 0) {
        avcodec_send_packet(decoder_.get(), nullptr);
        draining_ = true;
        return;
      }
      if (packet_->stream_index != stream_ ||
          (!started_ && packet_->dts != kNoTime && packet_->dts < startDts_)) {
        av_packet_unref(packet_.get());
        continue;
      }
      started_ = true;
      const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
      av_packet_unref(packet_.get());
      // A packet the decoder refuses is skipped: the frame it held never comes out, and a request
      // for it fails with this error.
      if (sent < 0 && sent != AVERROR(EAGAIN)) lastError_ = sent;
      return;
    }
  }

  PVideoFrame Convert(const AVFrame& frame) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    // A file of odd width feeds YUY2 its even part: the last column is left out, not scaled in.
    const int fromWidth = frame.width == vi_.width + 1 ? vi_.width : frame.width;
    if (!converter_ || converterFormat_ != format || converterWidth_ != frame.width ||
        converterHeight_ != frame.height) {
      converter_ =
          media::NewConverter(fromWidth, frame.height, format, vi_.width, vi_.height, hostFormat_);
      converterFormat_ = format;
      converterWidth_ = frame.width;
      converterHeight_ = frame.height;
    }
    PVideoFrame out = env_->NewVideoFrame(vi_);
    uint8_t* dst[4] = {out->GetWritePtr(), nullptr, nullptr, nullptr};
    int dstStride[4] = {out->GetPitch(), 0, 0, 0};
    const int rows =
        sws_scale(converter_.get(), frame.data, frame.linesize, 0, frame.height, dst, dstStride);
    if (rows != vi_.height) throw MediaError(Quoted(path_) + ": cannot convert a decoded frame");
    return out;
  }

  PVideoFrame Cached(int index) const {
    for (const auto& [cachedIndex, frame] : cache_)
      if (cachedIndex == index) return frame;
    return PVideoFrame();
  }

  void Remember(int index, const PVideoFrame& frame) {
    if (cache_.size() == kCachedFrames) cache_.pop_front();
    cache_.emplace_back(index, frame);
  }

  std::string path_;
  IScriptEnvironment* env_;
  VideoInfo vi_{};
  media::InputContext input_;
  media::CodecContext decoder_;
  media::Packet packet_;
  media::Frame decoded_;
  media::Scaler converter_;
  AVPixelFormat converterFormat_ = AV_PIX_FMT_NONE;
  int converterWidth_ = 0;
  int converterHeight_ = 0;
  AVPixelFormat hostFormat_ = AV_PIX_FMT_YUYV422;
  int stream_ = -1;
  bool timed_ = true;           // frames numbered by presentation time, not by counting
  std::vector<int64_t> times_;  // presentation times, in frame order (timed streams)
  std::vector<KeyFrame> keys_;  // by frame number
  int frameCount_ = 0;
  int nextFrame_ = 0;  // the number of the next frame out of the decoder (counted streams)
  int64_t startDts_ = 0;
  bool started_ = false;
  bool reorders_ = false;  // the decoder holds frames back to put them in presentation order
  int lastDecoded_ = -1;   // the frame the decoder put out last, -1 right after a seek
  bool draining_ = false;
  bool finished_ = true;  // no position yet: the first request seeks
  int lastError_ = 0;
  std::deque<std::pair<int, PVideoFrame>> cache_;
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
  if (const std::string refused = RefusedVideoPath(path); !refused.empty()) Raise(env, refused);
  media::QuietLogging();
  try {
    return PClip(new VideoSourceClip(path, type, env));
  } catch (const MediaError& e) {
    Raise(env, e.what());
  }
}

void RegisterVideoBuiltins(Environment& env) {
  env.AddFunction("VideoSource", "s[pixel_type]s", CreateVideoSource, nullptr);
}

}  // namespace velmor::host
