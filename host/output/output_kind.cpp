#include <cctype>
#include <string>

#include "host/media/media_error.h"
#include "host/output/preview.h"
#include "host/output/video_output.h"

namespace velmor::output {

OutputKind OutputKindFor(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return OutputKind::kRaw;
  std::string ext;
  for (char c : path.substr(dot + 1))
    ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "mkv") return OutputKind::kMatroska;
  if (ext == "avi") return OutputKind::kAvi;
  if (ext == "mp4") return OutputKind::kMp4;
  if (ext == "y4m") return OutputKind::kY4m;
  if (ext == "png") return OutputKind::kPng;
  return OutputKind::kRaw;
}

#if VELMOR_WITH_FFMPEG
bool CanWrite(OutputKind) {
  return true;
}
#else
bool CanWrite(OutputKind kind) {
  return kind == OutputKind::kRaw;
}

std::unique_ptr<FrameWriter> OpenFrameWriter(OutputKind, const std::string& path, const VideoInfo&,
                                             const std::string& name) {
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
#endif

}  // namespace velmor::output
