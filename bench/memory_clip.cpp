// SPDX-License-Identifier: MIT
#include "bench/memory_clip.h"

namespace velmor::bench {

// Describes a clip and fills its frames up front, so that GetFrame hands out stored frames without
// pixel work during a measurement. The announced length, 1 << 30, lets callers count far past the
// frames held.
VideoInfo MakeVideoInfo(int width, int height, unsigned char pixelType) {
  VideoInfo info{};
  info.width = width;
  info.height = height;
  info.fps_numerator = 25;
  info.fps_denominator = 1;
  info.num_frames = 1 << 30;
  info.pixel_type = pixelType;
  return info;
}

MemoryClip::MemoryClip(host::Environment& env, const VideoInfo& info, int frames,
                       const RowFill& fill)
    : vi_(info) {
  const int rowSize = info.width * info.BytesPerPixel();
  for (int f = 0; f < frames; ++f) {
    PVideoFrame frame = env.NewFrame(rowSize, info.height);
    unsigned char* p = frame->GetWritePtr();
    for (int y = 0; y < info.height; ++y) fill(f, p + y * frame->GetPitch(), y, rowSize);
    frames_.push_back(frame);
  }
}

PVideoFrame AVS_STDCALL MemoryClip::GetFrame(int n, IScriptEnvironment*) {
  const int count = static_cast<int>(frames_.size());
  // The second modulo keeps negative n in range: with four frames, -1 gives -1 + 4 = 3.
  return frames_[static_cast<std::size_t>(((n % count) + count) % count)];
}

}  // namespace velmor::bench
