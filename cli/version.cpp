// SPDX-License-Identifier: MIT
#include "cli/version.h"

#include "simd/cpu_levels.h"

#if VELMOR_WITH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}
#endif

namespace velmor::cli {

namespace {

#if VELMOR_WITH_FFMPEG
// A library's run-time version as MAJOR.MINOR.MICRO (FFmpeg packs it as 8 bits each, above 8).
std::string LibraryVersion(const char* name, unsigned version) {
  // The top part is not masked and may exceed 255; for example, 0x3D1364 becomes 61.19.100.
  return std::string(name) + " " + std::to_string(version >> 16) + "." +
         std::to_string((version >> 8) & 0xFF) + "." + std::to_string(version & 0xFF);
}
#endif

// Takes a plain function pointer, so a lambda passed here cannot capture anything. When no level
// is kept the result is empty and the caller's label stands alone.
std::string LevelList(bool (*keep)(const cpu::Level&)) {
  std::string list;
  for (const cpu::Level& level : cpu::Levels()) {
    if (!keep(level)) continue;
    if (!list.empty()) list += ' ';
    list += level.name;
  }
  return list;
}

}  // namespace

std::string VersionText() {
  // Joined by the compiler as adjacent literals, so VELMOR_VERSION must be defined as a quoted
  // string.
  std::string text = "velmor-run " VELMOR_VERSION "\n";
#if VELMOR_WITH_FFMPEG
  // These functions ask the libraries loaded at run time, which may differ from the headers this
  // was built with.
  text += "FFmpeg: yes, " + std::string(av_version_info()) + " (" +
          LibraryVersion("libavformat", avformat_version()) + ", " +
          LibraryVersion("libavcodec", avcodec_version()) + ", " +
          LibraryVersion("libswscale", swscale_version()) + ", " +
          LibraryVersion("libavutil", avutil_version()) + ")\n";
#else
  text += "FFmpeg: no (raw frames only: RawSource and SceneSource in, raw frames out)\n";
#endif
  text +=
      "CPU levels built: " + LevelList([](const cpu::Level& level) { return level.built; }) + "\n";
  text += "CPU levels this CPU runs: " + LevelList([](const cpu::Level& level) {
            // Static, so detection runs once, at the first level tested, and the lambda can use
            // the result without a capture.
            static const long flags = cpu::DetectCpuFlags();
            return cpu::Runs(level, flags);
          }) +
          "\n";
  return text;
}

}  // namespace velmor::cli
