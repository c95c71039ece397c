// SPDX-License-Identifier: MIT
// A source clip whose frames a test writes by hand, and helpers to read frames back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/clip.h"
#include "host/environment.h"
#include "host/frame_cache.h"
#include "plugin/avisynth.h"

namespace velmor::testing {

using Bytes = std::vector<uint8_t>;

inline VideoInfo MakeInfo(int width, int height, unsigned char pixelType, int frames) {
  VideoInfo vi{};
  vi.width = width;
  vi.height = height;
  vi.fps_numerator = 25;
  vi.fps_denominator = 1;
  vi.num_frames = frames;
  vi.pixel_type = pixelType;
  return vi;
}

// Frames are tightly packed rows (row size bytes each). Frame numbers outside the clip are
// clamped, as a source does. Every request is recorded.
class MemoryClip : public host::HostClip {
 public:
  MemoryClip(const VideoInfo& vi, std::vector<Bytes> frames) : vi_(vi), frames_(std::move(frames)) {
    vi_.num_frames = static_cast<int>(frames_.size());
  }

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    requests.push_back(n);
    const int index = n < 0 ? 0 : (n >= vi_.num_frames ? vi_.num_frames - 1 : n);
    if (shareFrames) {
      if (cache_.size() != frames_.size()) cache_.resize(frames_.size());
      if (!cache_[static_cast<size_t>(index)])
        cache_[static_cast<size_t>(index)] = Make(index, env);
      return cache_[static_cast<size_t>(index)];
    }
    return Make(index, env);
  }
  bool AVS_STDCALL GetParity(int n) override { return parity && (n % 2 == 0); }
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment*) override {
    lastAudioStart = start;
    lastAudioCount = count;
    if (buf && count > 0) std::memset(buf, audioFill, static_cast<size_t>(count));
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

  std::vector<int> requests;
  bool shareFrames = false;  // hand out one cached frame per number, so handles are shared
  bool parity = false;
  unsigned char audioFill = 0;
  int lastAudioStart = -1;
  int lastAudioCount = -1;

 private:
  PVideoFrame Make(int index, IScriptEnvironment* env) {
    PVideoFrame frame = env->NewVideoFrame(vi_, 8);
    const Bytes& src = frames_[static_cast<size_t>(index)];
    const int rowSize = frame->GetRowSize();
    uint8_t* dst = frame->GetWritePtr();
    for (int y = 0; y < frame->GetHeight(); ++y) {
      std::memcpy(dst + y * frame->GetPitch(), src.data() + y * rowSize,
                  static_cast<size_t>(rowSize));
    }
    return frame;
  }

  VideoInfo vi_;
  std::vector<Bytes> frames_;
  std::vector<PVideoFrame> cache_;
};

// The rows of a frame, tightly packed.
inline Bytes FrameBytes(const PVideoFrame& frame) {
  const int rowSize = frame->GetRowSize();
  Bytes out(static_cast<size_t>(rowSize) * static_cast<size_t>(frame->GetHeight()));
  for (int y = 0; y < frame->GetHeight(); ++y) {
    std::memcpy(out.data() + y * rowSize, frame->GetReadPtr() + y * frame->GetPitch(),
                static_cast<size_t>(rowSize));
  }
  return out;
}

// A YUY2 frame of width x height pixels with every luma byte set to luma and chroma to chroma.
inline Bytes Yuy2Frame(int width, int height, uint8_t luma, uint8_t chroma = 128) {
  Bytes frame(static_cast<size_t>(width) * 2 * static_cast<size_t>(height));
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = i % 2 == 0 ? luma : chroma;
  return frame;
}

inline uint32_t WordAt(const Bytes& bytes, size_t offset) {
  uint32_t w;
  std::memcpy(&w, bytes.data() + offset, sizeof w);
  return w;
}

// An environment with the project's plug-in loaded and every new frame poisoned.
inline host::EnvironmentOptions PoisonedOptions(unsigned char poison = 0xA5) {
  host::EnvironmentOptions options = host::EnvironmentOptions::FromProcessEnvironment();
  options.poison = true;
  options.poisonValue = poison;
  return options;
}

class PluginEnvironment : public host::Environment {
 public:
  explicit PluginEnvironment(unsigned char poison = 0xA5)
      : host::Environment(PoisonedOptions(poison)) {
    LoadPlugin(VELMOR_PLUGIN_PATH);
  }
};

// The clip behind the frame cache that Environment::Invoke puts in front of every clip it makes.
inline PClip UncachedClip(const PClip& clip) {
  return host::WithoutCache(clip);
}

// The message of the script error a call raises, or "" when it raises none.
template <typename Call>
std::string ErrorOf(Call&& call) {
  try {
    call();
  } catch (const AvisynthError& e) {
    return e.msg;
  }
  return "";
}

// A filter's own message without what the host adds after it for the user ("Velmor: invalid
// differencing mode: mode is 7, ..." gives "Velmor: invalid differencing mode").
inline std::string FilterMessage(const std::string& message) {
  const std::size_t own = message.find(": ");
  if (own == std::string::npos) return message;
  return message.substr(0, message.find(": ", own + 2));
}

}  // namespace velmor::testing
