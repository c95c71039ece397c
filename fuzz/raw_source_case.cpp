// SPDX-License-Identifier: MIT
// RawSource on files the fuzzer writes: any size, any header, shrunk or grown after opening.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/byte_reader.h"
#include "fuzz/case_file.h"
#include "fuzz/fuzz_cases.h"
#include "host/clip.h"
#include "host/environment.h"
#include "host/sources/video_format.h"

namespace velmor::fuzz {
namespace {

// Writes the fuzz bytes to a case file, opens it through RawSource with a fuzz-chosen size and
// pixel type, and may change the file while the clip is open. The leading bytes choose the
// settings and the rest is the file's content, which stays in memory as the reference for the
// served frames. An empty result means the case passed. The leak check needs the clip and its
// environment gone, so it runs last.
constexpr const char* kPixelTypes[] = {"YUY2", "RGB32", "rgb32", "YV12", "", "YUY2 "};

}  // namespace

std::string RawSourceCase(const uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  // Mostly small sizes that files of fuzz length can fill, sometimes anything at all.
  const uint8_t sizes = r.U8();
  // The top bit of sizes frees the width and the next bit the height, independently: 0x80 gives
  // any int as width, zero and negatives included, with a height of 1 to 8.
  const int width = (sizes & 0x80) ? static_cast<int>(r.U32()) : 1 + r.U8() % 24;
  const int height = (sizes & 0x40) ? static_cast<int>(r.U32()) : 1 + r.U8() % 8;
  const char* pixelType = kPixelTypes[r.U8() % std::size(kPixelTypes)];
  const uint8_t change = r.U8();  // 0-3: kept, 4: shrunk, 5: grown, 6: emptied, 7: removed
  const std::size_t cut = r.U8();
  const uint8_t* file = r.Rest();
  const std::size_t fileSize = r.Remaining();

  const std::string path = CaseFile("case.raw");
  WriteCaseFile(path, file, fileSize);
  // Counted before the environment exists, as the baseline for the leak check after the block.
  const int clipsBefore = host::LiveClips();
  std::string finding;
  {
    host::Environment env(GuardedCaseOptions());
    try {
      const PClip clip = env.Invoke("RawSource", {AVSValue(path.c_str()), AVSValue(width),
                                                  AVSValue(height), AVSValue(pixelType)})
                             .AsClip();
      const VideoInfo& vi = clip->GetVideoInfo();
      const std::size_t frameBytes = static_cast<std::size_t>(host::FrameBytes(vi));
      // An accepted file must divide into whole frames with nothing left over: 40 bytes taken as 2
      // frames of 16 account for only 32, which is a finding.
      if (vi.num_frames <= 0 || frameBytes == 0 ||
          frameBytes * static_cast<std::size_t>(vi.num_frames) != fileSize) {
        finding = "RawSource accepted " + std::to_string(fileSize) + " bytes as " +
                  std::to_string(vi.num_frames) + " frames of " + std::to_string(frameBytes);
      }
      switch (change % 8) {
        case 4:
          // At least one byte goes even when cut is 0: 10 bytes with a cut of 3 leave 6, and a cut
          // of 10 or more leaves none.
          WriteCaseFile(path, file, fileSize > cut ? fileSize - cut - 1 : 0);
          break;
        case 5:
          WriteCaseFile(path, file, fileSize);
          std::ofstream(path, std::ios::binary | std::ios::app) << std::string(cut, 'x');
          break;
        case 6:
          WriteCaseFile(path, file, 0);
          break;
        case 7:
          std::filesystem::remove(path);
          break;
        default:
          break;
      }
      // Frames it serves are the file's bytes unless the file lost them (a removed file stays
      // open and readable; a grown one keeps its start).
      const bool bytesKept = change % 8 != 4 && change % 8 != 6;
      for (int n = 0; finding.empty() && n < vi.num_frames && n < 64; ++n) {
        const PVideoFrame frame = clip->GetFrame(n, &env);
        env.CheckServedFrame("RawSource", n, vi, frame);
        // With bytes lost, the content has no reference to match, but the frame has still been
        // through CheckServedFrame.
        if (!bytesKept) continue;
        const int rowSize = frame->GetRowSize();
        for (int y = 0; y < frame->GetHeight(); ++y) {
          // The file's rows are packed while the frame's are a pitch apart. With 32-byte frames
          // and 16-byte rows, frame 2 row 1 starts at byte 80.
          const uint8_t* want = file + static_cast<std::size_t>(n) * frameBytes +
                                static_cast<std::size_t>(y) * static_cast<std::size_t>(rowSize);
          if (std::memcmp(frame->GetReadPtr() + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(),
                          want, static_cast<std::size_t>(rowSize)) != 0) {
            finding = "frame " + std::to_string(n) + " row " + std::to_string(y) +
                      " is not the file's bytes";
            // Leaves only the row loop; the non-empty finding then ends the frame loop.
            break;
          }
        }
      }
    } catch (const AvisynthError& error) {
      finding = UnnamedSourceError(error, "RawSource");
    } catch (const std::exception& error) {
      finding = std::string("an exception that is no script error: ") + error.what();
    }
  }
  if (finding.empty()) finding = LeakedClips(clipsBefore);
  return finding;
}

}  // namespace velmor::fuzz
