// SPDX-License-Identifier: MIT
// A plug-in for the runner's tests: functions that show what the host did, which no real filter
// makes visible.
//   FailFrom(clip, frame, only=false): the clip, except that frame `frame` (and every later one,
//     unless only) raises "FailFrom: frame N fails".
//   CpuFlags(frames): an RGB32 clip one pixel wide and high whose every frame holds the host's
//     GetCPUFlags() as a little-endian 32-bit number.
//   OnceOnly(clip, grow=false): the clip the first time a process calls it; every later call
//     raises "OnceOnly: evaluated again", or with grow, gives a clip one frame longer each time.
//     (A process loads the plug-in once, so the count spans all of its environments.)
#include <atomic>
#include <cstdint>

#include "plugin/avisynth.h"

namespace {

class FailFrom : public GenericVideoFilter {
 public:
  FailFrom(const PClip& clip, int frame, bool only)
      : GenericVideoFilter(clip), frame_(frame), only_(only) {}

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    if (only_ ? n == frame_ : n >= frame_) env->ThrowError("FailFrom: frame %d fails", n);
    return child->GetFrame(n, env);
  }

 private:
  int frame_;
  bool only_;
};

class CpuFlags : public IClip {
 public:
  explicit CpuFlags(int frames) : vi_() {
    vi_.width = 1;
    vi_.height = 1;
    vi_.fps_numerator = 25;
    vi_.fps_denominator = 1;
    vi_.num_frames = frames;
    vi_.pixel_type = VideoInfo::BGR32;
  }

  PVideoFrame AVS_STDCALL GetFrame(int, IScriptEnvironment* env) override {
    PVideoFrame frame = env->NewVideoFrame(vi_);
    unsigned char* p = frame->GetWritePtr();
    const auto flags = static_cast<std::uint32_t>(env->GetCPUFlags());
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(flags >> (8 * i));
    return frame;
  }
  bool AVS_STDCALL GetParity(int) override { return false; }
  void AVS_STDCALL GetAudio(void*, int, int, IScriptEnvironment*) override {}
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
};

class Longer : public GenericVideoFilter {
 public:
  Longer(const PClip& clip, int extraFrames) : GenericVideoFilter(clip) {
    vi.num_frames += extraFrames;
  }
};

std::atomic<int> onceOnlyCalls{0};

AVSValue CreateOnceOnly(AVSValue args, void*, IScriptEnvironment* env) {
  const int earlier = onceOnlyCalls.fetch_add(1);
  if (earlier == 0) return args[0];
  if (!args[1].AsBool(false)) env->ThrowError("OnceOnly: evaluated again");
  return new Longer(args[0].AsClip(), earlier);
}

AVSValue CreateFailFrom(AVSValue args, void*, IScriptEnvironment*) {
  return new FailFrom(args[0].AsClip(), args[1].AsInt(), args[2].AsBool(false));
}

AVSValue CreateCpuFlags(AVSValue args, void*, IScriptEnvironment*) {
  return new CpuFlags(args[0].AsInt());
}

}  // namespace

extern "C" AVS_EXPORT const char* AVS_STDCALL AvisynthPluginInit(IScriptEnvironment* env) {
  env->AddFunction("FailFrom", "ci[only]b", CreateFailFrom, nullptr);
  env->AddFunction("CpuFlags", "i", CreateCpuFlags, nullptr);
  env->AddFunction("OnceOnly", "c[grow]b", CreateOnceOnly, nullptr);
  return nullptr;
}
