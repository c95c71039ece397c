// SPDX-License-Identifier: MIT
// VideoSource on files the fuzzer writes: anything from a valid small video to garbage, under
// any of the extensions the runner knows, shrunk after opening or not.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/byte_reader.h"
#include "fuzz/case_file.h"
#include "fuzz/fuzz_cases.h"
#include "host/clip.h"
#include "host/environment.h"
#include "host/sources/video_format.h"

namespace velmor::fuzz {
namespace {

constexpr const char* kExtensions[] = {"mkv", "avi", "mp4", "y4m", "raw"};
constexpr const char* kPixelTypes[] = {"YUY2", "RGB32", "YV12"};

// Frames larger than this are not asked for: the fuzzer looks for faults, not for memory.
constexpr std::int64_t kMaxServedFrameBytes = std::int64_t{4} << 20;

// VideoSource's index cache turned off for one case, and the setting put back after it (the
// normal test suite replays cases among its other tests).
class CacheOff {
 public:
  CacheOff() {
    if (const char* old = std::getenv(kVariable)) old_ = old;
    Set("off");
  }
  ~CacheOff() { Set(old_ ? old_->c_str() : nullptr); }
  CacheOff(const CacheOff&) = delete;
  CacheOff& operator=(const CacheOff&) = delete;

 private:
  static constexpr const char* kVariable = "VELMOR_INDEX_CACHE";
  static void Set(const char* value) {
#if defined(_WIN32)
    _putenv_s(kVariable, value ? value : "");
#else
    if (value)
      setenv(kVariable, value, 1);
    else
      unsetenv(kVariable);
#endif
  }
  std::optional<std::string> old_;
};

}  // namespace

bool VideoSourceCaseAvailable() {
#if VELMOR_WITH_FFMPEG
  return true;
#else
  return false;
#endif
}

std::string VideoSourceCase(const uint8_t* data, std::size_t size) {
  // Every case is a new file: keeping their indexes would only fill a cache folder.
  const CacheOff cacheOff;
  ByteReader r(data, size);
  const char* pixelType = kPixelTypes[r.U8() % std::size(kPixelTypes)];
  const char* extension = kExtensions[r.U8() % std::size(kExtensions)];
  const uint8_t change = r.U8();  // 0-2: kept, 3: shrunk by cut bytes after opening
  const std::size_t cut = r.U8();
  const std::uint32_t pick = r.U32();  // which frames beyond the first and last are asked for
  const uint8_t* file = r.Rest();
  const std::size_t fileSize = r.Remaining();

  const std::string path = CaseFile(std::string("case.") + extension);
  WriteCaseFile(path, file, fileSize);
  const int clipsBefore = host::LiveClips();
  std::string finding;
  {
    host::Environment env(GuardedCaseOptions());
    try {
      const PClip clip =
          env.Invoke("VideoSource", {AVSValue(path.c_str()), AVSValue(pixelType)}).AsClip();
      const VideoInfo& vi = clip->GetVideoInfo();
      if (vi.num_frames <= 0 || vi.width <= 0 || vi.height <= 0) {
        finding = "VideoSource gave a clip of " + std::to_string(vi.width) + "x" +
                  std::to_string(vi.height) + " with " + std::to_string(vi.num_frames) + " frames";
      }
      if (change % 4 == 3) WriteCaseFile(path, file, fileSize > cut ? fileSize - cut : 0);
      if (finding.empty() && host::FrameBytes(vi) <= kMaxServedFrameBytes) {
        const int last = vi.num_frames - 1;
        const int frames[] = {
            0,
            last,
            static_cast<int>(pick % static_cast<std::uint32_t>(vi.num_frames)),
            static_cast<int>((pick >> 16) % static_cast<std::uint32_t>(vi.num_frames)),
            last + 5,
            -3};
        for (int n : frames) {
          const PVideoFrame frame = clip->GetFrame(n, &env);
          env.CheckServedFrame("VideoSource", n < 0 ? 0 : (n > last ? last : n), vi, frame);
        }
      }
    } catch (const AvisynthError& error) {
      finding = UnnamedSourceError(error, "VideoSource");
      if (finding.empty() && std::strchr(error.msg, '\n')) {
        finding = std::string("an error of more than one line: ") + error.msg;
      }
    } catch (const std::exception& error) {
      finding = std::string("an exception that is no script error: ") + error.what();
    }
  }
  if (finding.empty()) finding = LeakedClips(clipsBefore);
  return finding;
}

}  // namespace velmor::fuzz
