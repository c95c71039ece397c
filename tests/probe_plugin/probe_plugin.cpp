// A plug-in for the runner's tests: functions that show what the host did, which no real filter
// makes visible.
//   FailFrom(clip, frame, only=false): the clip, except that frame `frame` (and every later one,
//     unless only) raises "FailFrom: frame N fails".
//   CpuFlags(frames): an RGB32 clip one pixel wide and high whose every frame holds the host's
//     GetCPUFlags() as a little-endian 32-bit number.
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
  return nullptr;
}
