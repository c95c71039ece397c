// SPDX-License-Identifier: MIT
#include "host/sources/raw_source.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "host/sources/video_format.h"

#if defined(_WIN32)
#include "host/platform/windows_file.h"
#endif

namespace velmor::host {

// Serves numbered frames straight from a flat file. The constructor opens the file, checks it and
// derives the frame count from its size; GetFrame then seeks to a frame's offset and reads its
// rows into a frame obtained from the host. Calls on one object share the stream's position and
// error state with no lock here, so they must not overlap. The checks rely on ThrowError not
// returning.
RawSource::RawSource(IScriptEnvironment& env, const std::string& path, int width, int height,
                     const char* pixelType, int fpsNumerator, int fpsDenominator)
    : path_(path),
      vi_(MakeVideoInfo(env, "RawSource", width, height, pixelType, fpsNumerator, fpsDenominator,
                        0)) {
  const char* name = path_.c_str();
  std::uintmax_t size = 0;
#if defined(_WIN32)
  // Through the wide calls, which take names in any language and past 260 characters; the file
  // is shared for deletion, so that an output may replace the very file read here.
  platform::FileFacts facts;
  std::string reason;
  if (!platform::ReadFileFacts(path_, facts, reason)) {
    env.ThrowError("RawSource: cannot open '%s': %s", name, reason.c_str());
  }
  if (!facts.regular) env.ThrowError("RawSource: '%s' is not a regular file", name);
  buffer_ = platform::OpenSharedReader(path_, reason);
  if (!buffer_) env.ThrowError("RawSource: cannot open '%s': %s", name, reason.c_str());
  size = facts.size;
#else
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path_, error);
  if (error) env.ThrowError("RawSource: cannot open '%s': %s", name, error.message().c_str());
  // Tested before the open, because opening a named pipe can block, and a pipe or device has no
  // fixed size to divide into frames.
  if (!std::filesystem::is_regular_file(status)) {
    env.ThrowError("RawSource: '%s' is not a regular file", name);
  }
  auto buffer = std::make_unique<std::filebuf>();
  if (!buffer->open(path_, std::ios::in | std::ios::binary)) {
    env.ThrowError("RawSource: cannot open '%s': %s", name, std::strerror(errno));
  }
  buffer_ = std::move(buffer);
  size = std::filesystem::file_size(path_, error);
  if (error) env.ThrowError("RawSource: cannot read '%s': %s", name, error.message().c_str());
#endif
  // file_ was built without a buffer and so starts in a failed state; rdbuf attaches this one and
  // clears that state.
  file_.rdbuf(buffer_.get());
  // Zero would pass the remainder test below and give a clip of no frames, for which GetFrame's
  // clamp would yield -1.
  if (size == 0) env.ThrowError("RawSource: '%s' is empty", name);
  const auto frameBytes = static_cast<std::uintmax_t>(FrameBytes(vi_));
  if (size % frameBytes != 0) {
    env.ThrowError("RawSource: '%s' holds %ju bytes, not a whole number of %ju-byte frames", name,
                   size, frameBytes);
  }
  if (size / frameBytes > static_cast<std::uintmax_t>(INT_MAX)) {
    env.ThrowError("RawSource: '%s' holds too many frames", name);
  }
  // Replaces the 0 given to MakeVideoInfo. At 640x480 in YUY2 a frame takes 614400 bytes, so a
  // file of 61440000 bytes holds 100 frames.
  vi_.num_frames = static_cast<int>(size / frameBytes);
}

PVideoFrame AVS_STDCALL RawSource::GetFrame(int n, IScriptEnvironment* env) {
  if (n < 0) n = 0;
  if (n >= vi_.num_frames) n = vi_.num_frames - 1;
  PVideoFrame frame = env->NewVideoFrame(vi_, 8);
  unsigned char* dst = frame->GetWritePtr();
  if (!dst) env->ThrowError("RawSource: the host gave a frame that cannot be written");
  const int rowSize = vi_.RowSize();
  const int pitch = frame->GetPitch();
  // A failed read leaves its error flags set, and without this every later seek and read would
  // fail too.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(FrameBytes(vi_) * n));
  if (pitch == rowSize) {
    // Packed rows: one read of the whole frame, which the stream hands straight to the file
    // rather than through its own buffer.
    file_.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(FrameBytes(vi_)));
  } else {
    for (int y = 0; y < vi_.height && file_; ++y) {
      file_.read(reinterpret_cast<char*>(dst + static_cast<std::ptrdiff_t>(y) * pitch), rowSize);
    }
  }
  // A short read sets the fail flag, so a file cut short since it was opened raises an error here
  // rather than returning a partly filled frame.
  if (!file_) env->ThrowError("RawSource: cannot read frame %d of '%s'", n, path_.c_str());
  return frame;
}

AVSValue CreateRawSource(AVSValue args, void*, IScriptEnvironment* env) {
  try {
    // Indexes follow kRawSourceParams: the first four arguments are required, and the frame rate
    // falls back to 25/1.
    return new RawSource(*env, args[0].AsString(""), args[1].AsInt(), args[2].AsInt(),
                         args[3].AsString(""), args[4].AsInt(25), args[5].AsInt(1));
  } catch (const std::bad_alloc&) {
    env->ThrowError("RawSource: out of memory");
  }
  return AVSValue();  // not reached: ThrowError does not return
}

}  // namespace velmor::host
