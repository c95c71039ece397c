// SPDX-License-Identifier: MIT
// VideoSource's clip: it wires the parts, each in a file of its own. The indexer
// (video_indexer.h) gives the file's index, the decoder seeking by it (indexed_decoder.h) gives
// frame n's picture, the converter (video_converter.h) turns a picture into the clip's format;
// the clip serves requests, keeping the pictures and frames it handed out last.
#include "host/sources/video_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host/environment.h"
#include "host/frame_cache.h"
#include "host/media/ffmpeg.h"
#include "host/memory_budget.h"
#include "host/signature.h"
#include "host/sources/indexed_decoder.h"
#include "host/sources/picture_record.h"
#include "host/sources/recent_frames.h"
#include "host/sources/request_hint.h"
#include "host/sources/standard_input.h"
#include "host/sources/two_step_source.h"
#include "host/sources/video_converter.h"
#include "host/sources/video_decoder.h"
#include "host/sources/video_indexer.h"
#include "host/sources/video_path.h"

extern "C" {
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
constexpr std::size_t kCachedPictures = 8;
// Converted frames GetFrame keeps for repeated requests.
constexpr std::size_t kCachedFrames = 8;
// The requests a clip expects until it is told otherwise: n - 1 and then n, as a motion mask
// asks for them.
constexpr int kHintedBefore = 1;
constexpr int kHintedAfter = 0;

// A script error "VideoSource: message" raised through the environment.
[[noreturn]] void Raise(IScriptEnvironment* env, const std::string& message) {
  env->ThrowError("VideoSource: %s", message.c_str());
  __builtin_unreachable();  // ThrowError never returns; the call through the interface hides it
}

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

class VideoSourceClip : public HostClip, public TwoStepSource, public RequestHinted {
 public:
  // budget: the run's, which the decoder's pictures are charged to; none: no limit.
  VideoSourceClip(const VideoFile& file, unsigned char pixelType,
                  const std::shared_ptr<MemoryBudget>& budget)
      : name_(file.name), file_(file), budget_(budget) {
    decoder_.emplace(file, SharedVideoIndex(file, budget, &cachedIndex_), budget);
    if (decoder_->Index().hashes.empty())
      throw MediaError(Quoted(name_) + ": no picture of its video decodes");
    Describe(pixelType);
    converter_.emplace(name_, vi_.width, vi_.height, hostFormat_);
    // The first frame is decoded and converted at once, so a file that opens but fails there
    // fails here. The decoder is at the beginning of the file: its pictures are frames 0, 1, ...
    // as indexed.
    const std::shared_ptr<const VideoPicture> first = Decode(0);
    scratch_.resize(ScratchBytes());
    converter_->Convert(first->Get(), scratch_.data(), ScratchPitch());
  }

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    if (PVideoFrame frame = frames_.Find(n)) return frame;
    const std::shared_ptr<const Picture> picture = DecodePicture(n, env);
    // swscale writes a little past its rows: into a padded buffer, then the rows into the frame.
    scratch_.resize(ScratchBytes());
    const int pitch = ScratchPitch();
    try {
      converter_->Convert(static_cast<const VideoPicture&>(*picture).Get(), scratch_.data(), pitch);
    } catch (const MediaError& e) {
      Raise(env, e.what());
    }
    PVideoFrame out = env->NewVideoFrame(vi_);
    uint8_t* to = out->GetWritePtr();
    for (int y = 0; y < vi_.height; ++y)
      std::memcpy(to + static_cast<std::ptrdiff_t>(y) * out->GetPitch(),
                  scratch_.data() + static_cast<std::ptrdiff_t>(y) * pitch,
                  static_cast<std::size_t>(vi_.RowSize()));
    frames_.Keep(n, out);
    return out;
  }

  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

  std::shared_ptr<const Picture> DecodePicture(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    try {
      if (std::shared_ptr<const VideoPicture> picture = pictures_.Find(n)) return picture;
      return Decode(n);
    } catch (const MediaError& e) {
      Raise(env, e.what());
    }
  }

  int ConvertedRowSize() const override { return vi_.RowSize() + VideoConverter::kRowSlack; }
  int ConvertedHeight() const override { return vi_.height + 1; }

  void ConvertPicture(const Picture& picture, unsigned char* dst, int pitch) const override {
    try {
      converter_->Convert(static_cast<const VideoPicture&>(picture).Get(), dst, pitch);
    } catch (const MediaError& e) {
      throw std::runtime_error(std::string("VideoSource: ") + e.what());
    }
  }

  // The first hint takes the place of the default; each further one (another consumer of the
  // same clip) widens it, so every consumer's frames are kept.
  void SetRequestHint(int framesBefore, int framesAfter) override {
    framesBefore = std::clamp(framesBefore, 0, kMostHintedFrames);
    framesAfter = std::clamp(framesAfter, 0, kMostHintedFrames);
    hintedBefore_ = hinted_ ? std::max(hintedBefore_, framesBefore) : framesBefore;
    hintedAfter_ = hinted_ ? std::max(hintedAfter_, framesAfter) : framesAfter;
    hinted_ = true;
    // Room for every picture one request keeps.
    pictures_.SetCapacity(
        std::max(kCachedPictures, static_cast<std::size_t>(hintedBefore_ + 1 + hintedAfter_)));
  }

 private:
  // Frame n's picture, decoded; the pictures the hint names around it are kept.
  std::shared_ptr<const VideoPicture> Decode(int n) {
    const KeptPictures kept{pictures_, hintedBefore_, hintedAfter_};
    if (std::shared_ptr<const VideoPicture> picture = decoder_->Decode(n, kept)) return picture;
    if (Reindex()) {
      if (std::shared_ptr<const VideoPicture> picture = decoder_->Decode(n, kept)) return picture;
    }
    throw MediaError(Quoted(name_) + ": frame " + std::to_string(n) +
                     " does not decode as it did when the file was indexed");
  }

  // An index read from the cache that the file no longer decodes as: the entry is dropped and
  // the file indexed again, once. False when the new index no longer fits the clip (its frame
  // count changed) or the index was not the cache's.
  bool Reindex() {
    if (!cachedIndex_) return false;
    cachedIndex_ = false;
    const VideoIndex fresh = RebuildVideoIndex(file_, budget_);
    if (fresh.FrameCount() != vi_.num_frames) {
      throw MediaError(Quoted(name_) + " changed since it was indexed (" +
                       std::to_string(vi_.num_frames) + " frames, now " +
                       std::to_string(fresh.FrameCount()) + "): run again");
    }
    KeepVideoIndex(file_, fresh);
    decoder_->SetIndex(std::make_shared<const VideoIndex>(fresh));
    pictures_.Clear();
    frames_.GiveBack();
    return true;
  }

  void Describe(unsigned char pixelType) {
    AVStream* stream = decoder_->Decoder().Stream();
    RecordColours(*stream->codecpar);
    RecordPictureTags(*stream);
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
    vi_.num_frames = decoder_->Index().FrameCount();
    vi_.pixel_type = pixelType;
    hostFormat_ = pixelType == VideoInfo::YUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGRA;
  }

  int ScratchPitch() const { return (ConvertedRowSize() + 63) & ~63; }
  std::size_t ScratchBytes() const {
    return static_cast<std::size_t>(ScratchPitch()) * static_cast<std::size_t>(ConvertedHeight());
  }

  std::string name_;
  VideoFile file_;
  std::shared_ptr<MemoryBudget> budget_;
  bool cachedIndex_ = false;  // the index was read from the cache folder, and not checked since
  VideoInfo vi_{};
  AVPixelFormat hostFormat_ = AV_PIX_FMT_YUYV422;
  std::optional<IndexedDecoder> decoder_;
  std::optional<VideoConverter> converter_;
  int hintedBefore_ = kHintedBefore;
  int hintedAfter_ = kHintedAfter;
  bool hinted_ = false;  // a consumer gave its hint: the defaults above no longer hold
  RecentPictures pictures_{kCachedPictures};  // decoded pictures
  // The frames GetFrame served last. A shared source may call it from its reader or a worker in
  // turn, so it gives them back only at its own requests.
  FrameCache frames_{budget_, static_cast<int>(kCachedFrames), true};
  std::vector<uint8_t> scratch_;  // GetFrame's conversion, before it is copied into a frame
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
  VideoFile file{path, path};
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
