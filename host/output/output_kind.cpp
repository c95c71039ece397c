// SPDX-License-Identifier: MIT
#include <cctype>
#include <mutex>
#include <string>

#include "host/media/media_error.h"
#include "host/output/preview.h"
#include "host/output/video_output.h"

#if VELMOR_WITH_FFMPEG
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace velmor::output {

namespace {

// Held only while the tags are copied in or out, so a caller works on its own copy without the
// lock. ContainerWriter takes that copy as it is constructed: tags set later do not reach a writer
// already open.
std::mutex gPictureMutex;
media::PictureTags gPicture;  // under gPictureMutex

// The extension of path in lower case, without its dot; "" when it has none.
std::string LowerExtension(std::string_view path) {
  // A dot before the last separator belongs to a folder: "dir.v2/clip" has no extension. "clip."
  // gives "" as well, since nothing follows its dot.
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext;
  // Going through unsigned char matters, as std::tolower is undefined for the negative values a
  // signed char can hold.
  for (char c : path.substr(dot + 1))
    ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::string UnwrittenMediaExtension(std::string_view path) {
  const std::string ext = LowerExtension(path);
  // kRaw is what OutputKindFor falls back to, so passing this test means no writer claims the
  // extension: "a.mkv" stops here, "a.mov" goes on.
  if (ext.empty() || OutputKindFor(path) != OutputKind::kRaw) return "";
  // These names ask for plain frame bytes, so raw output is no surprise under them.
  if (ext == "yuy2" || ext == "rgb32" || ext == "raw" || ext == "yuv" || ext == "rgb") return "";
#if VELMOR_WITH_FFMPEG
  // Whatever FFmpeg would write by that name, but its raw video.
  const std::string name = "x." + ext;
  if (const AVOutputFormat* format = av_guess_format(nullptr, name.c_str(), nullptr);
      format && std::string_view(format->name) != "rawvideo") {
    return ext;
  }
  return "";
#else
  // The formats users most often name, for a build without FFmpeg's list.
  static constexpr const char* kKnown[] = {"mov",  "webm", "ts",  "m2ts", "mts",  "m4v",  "mpg",
                                           "mpeg", "flv",  "wmv", "asf",  "ogv",  "3gp",  "gif",
                                           "jpg",  "jpeg", "bmp", "tif",  "tiff", "webp", "h264",
                                           "264",  "hevc", "265", "nut",  "mxf",  "dv"};
  for (const char* known : kKnown) {
    if (ext == known) return ext;
  }
  return "";
#endif
}

void SetFootagePicture(const media::PictureTags& tags) {
  const std::lock_guard<std::mutex> lock(gPictureMutex);
  gPicture = tags;
}

media::PictureTags FootagePicture() {
  const std::lock_guard<std::mutex> lock(gPictureMutex);
  return gPicture;
}

bool HoldsRotation(OutputKind kind) {
  // FFmpeg's Matroska writer (as of 5.1, Debian's) drops a display matrix.
  return kind == OutputKind::kMp4;
}

// codec is the encoder's name, not the format's: an .mp4 that falls back to mpeg4 gives false, and
// ContainerWriter then leaves the field order unknown.
bool HoldsFieldOrder(OutputKind kind, std::string_view codec) {
  return kind == OutputKind::kMatroska || kind == OutputKind::kY4m ||
         (kind == OutputKind::kMp4 && codec == "libx264");
}

// The extension alone decides, in any case: "A.MKV" is kMatroska, while "out" and "a.mov" are both
// kRaw.
OutputKind OutputKindFor(std::string_view path) {
  const std::string ext = LowerExtension(path);
  if (ext == "mkv") return OutputKind::kMatroska;
  if (ext == "avi") return OutputKind::kAvi;
  if (ext == "mp4") return OutputKind::kMp4;
  if (ext == "y4m") return OutputKind::kY4m;
  if (ext == "png") return OutputKind::kPng;
  return OutputKind::kRaw;
}

#if VELMOR_WITH_FFMPEG
// True even where this FFmpeg lacks the encoder; that shows only when the writer is opened, as a
// MediaError.
bool CanWrite(OutputKind) {
  return true;
}
#else
void SetFootageColours(const media::ColourTags&) {}

// Raw frames are written by the caller and need no encoder.
bool CanWrite(OutputKind kind) {
  return kind == OutputKind::kRaw;
}

std::unique_ptr<FrameWriter> OpenFrameWriter(OutputKind, const std::string& path, const VideoInfo&,
                                             const std::string& name, const EncoderSettings&,
                                             std::shared_ptr<host::MemoryBudget>) {
  // The message prefers name and falls back to path when name is empty, as the FFmpeg build does.
  throw media::MediaError("cannot write '" + (name.empty() ? path : name) +
                          "': this build has no video support");
}

void WritePng(const std::string& path, const unsigned char*, int, int, int,
              const std::string& name) {
  throw media::MediaError("cannot write '" + (name.empty() ? path : name) +
                          "': this build has no video support");
}

RgbImage RenderPreviewSheet(IScriptEnvironment*, const PreviewClips&, int) {
  throw media::MediaError("this build has no video support: previews need FFmpeg");
}
RgbImage RenderPicture(IScriptEnvironment*, const PClip&, int) {
  throw media::MediaError("this build has no video support: previews need FFmpeg");
}
void DrawMarksOn(IScriptEnvironment*, const PClip&, int, RgbImage&) {
  throw media::MediaError("this build has no video support: previews need FFmpeg");
}
#endif

}  // namespace velmor::output
