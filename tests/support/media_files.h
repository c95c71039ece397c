// SPDX-License-Identifier: MIT
// Media files made for a test, by the ffmpeg command from FFmpeg's own generators (lavfi's
// testsrc and friends).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmor::testing {

// Runs ffmpeg quietly with these arguments (paths must not need quoting); true on success.
inline bool RunFfmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
  return std::system(command.c_str()) == 0;
}

// Writes frames of lavfi's testsrc (a moving pattern with a frame counter) to path, encoded with
// the given output options, e.g. "-c:v ffv1".
inline std::string MakeTestClip(const std::string& path, const std::string& size,
                                const std::string& rate, int frames, const std::string& encode) {
  const bool ok = RunFfmpeg("-f lavfi -i testsrc=size=" + size + ":rate=" + rate + " -frames:v " +
                            std::to_string(frames) + " " + encode + " " + path);
  EXPECT_TRUE(ok) << "ffmpeg could not make " << path;
  return path;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pictures of a linear decode of path's first video stream as ffmpeg writes them, converted
// to pixelFormat ("yuyv422", "bgra"), each frameSize bytes; inputOptions go before the input
// ("-threads 1").
inline std::vector<std::vector<uint8_t>> FfmpegFrames(const std::string& path,
                                                      const std::string& pixelFormat,
                                                      std::size_t frameSize,
                                                      const std::string& inputOptions = "") {
  const std::string out = path + "." + pixelFormat;
  EXPECT_TRUE(RunFfmpeg(inputOptions + " -i " + path +
                        " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt " + pixelFormat +
                        " " + out));
  const std::string bytes = ReadAll(out);
  std::vector<std::vector<uint8_t>> frames;
  for (std::size_t at = 0; at + frameSize <= bytes.size(); at += frameSize)
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + frameSize));
  return frames;
}

}  // namespace velmor::testing
