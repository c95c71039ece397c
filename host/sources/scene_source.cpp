// SPDX-License-Identifier: MIT
#include "host/sources/scene_source.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "host/sources/video_format.h"

namespace velmor::host {
namespace {

// Computes every pixel of a moving picture from its position and frame number. GetFrame builds one
// Scene per frame, which fixes where the square and disc stand, then asks it for each pixel's
// colour. RGB32 stores that colour directly, while YUY2 passes pairs of pixels through Luma and
// Chroma. Nothing is carried from one frame to the next, so frames can be requested in any order.
struct Rgb {
  int r, g, b;
};

int Clamp8(int v) {
  return std::clamp(v, 0, 255);
}

// A position that runs 0 .. span-1 and back as t grows.
int Bounce(std::int64_t t, int span) {
  // A span of 1 would make the period 0 and the remainder below a division by zero. With span 5
  // the period is 8, so t = 6 gives 8 - 6 = 2.
  if (span <= 1) return 0;
  const std::int64_t period = 2 * (std::int64_t{span} - 1);
  const std::int64_t m = t % period;
  return static_cast<int>(m < span ? m : period - m);
}

// Small, fixed noise in [-2, 2] per pixel and frame.
int Noise(int x, int y, int n) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^
                    static_cast<std::uint32_t>(y) * 0x85EBCA77u ^
                    static_cast<std::uint32_t>(n) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  // Unsigned arithmetic lets the products wrap and keeps the remainder in 0 to 4.
  return static_cast<int>(h % 5u) - 2;
}

// Positions and distances are worked out in 64 bits: a frame number near INT_MAX times a speed,
// or the square of a distance across a frame 100000 pixels wide, does not fit in an int.
class Scene {
 public:
  Scene(int width, int height, int n) : n_(n) {
    const int shortSide = std::min(width, height);
    side_ = std::max(4, shortSide / 6);
    // Starts just off the left edge and wraps after leaving on the right: at 320x240 the side is
    // 40, so the cycle is 360 pixels, or 90 frames.
    squareX_ = std::int64_t{n} * 4 % (std::int64_t{width} + side_) - side_;
    squareY_ = height / 4;
    radius_ = std::max(3, shortSide / 8);
    discX_ = Bounce(std::int64_t{n} * 3, width);
    discY_ = Bounce(std::int64_t{n} * 2 + height / 2, height);
  }

  Rgb At(int x, int y) const {
    // An 8-pixel checkerboard with fine ramps over it: pixel (8, 0) gets red 60 + 40 + 8 = 108,
    // green 80 and blue 128.
    Rgb c{60 + ((x / 8 + y / 8) % 2) * 40 + (x % 16 * 3 + y) % 16, 80 + y % 16 * 2, 120 + x % 24};
    if (x >= squareX_ && x < squareX_ + side_ && y >= squareY_ && y < squareY_ + side_) {
      c = {230, 200, 40};
    }
    const std::int64_t dx = x - discX_;
    const std::int64_t dy = y - discY_;
    // Tested after the square, so the disc covers it where they overlap.
    if (dx * dx + dy * dy <= std::int64_t{radius_} * radius_) c = {30, 60, 200};
    const int noise = Noise(x, y, n_);
    return {Clamp8(c.r + noise), Clamp8(c.g + noise), Clamp8(c.b + noise)};
  }

 private:
  int n_;
  int side_, squareY_;
  std::int64_t squareX_;
  int radius_, discX_, discY_;
};

unsigned char Luma(const Rgb& c) {
  // Weights are in 256ths and 128 rounds. Black gives 16 and white 219 + 16 = 235, the limited
  // video range.
  return static_cast<unsigned char>(Clamp8(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16));
}

// Chroma of the average of two pixels.
void Chroma(const Rgb& a, const Rgb& b, unsigned char& u, unsigned char& v) {
  const int r = (a.r + b.r) / 2;
  const int g = (a.g + b.g) / 2;
  const int bl = (a.b + b.b) / 2;
  // Each row of weights sums to zero, so any grey gives 128, the neutral chroma.
  u = static_cast<unsigned char>(Clamp8(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128));
  v = static_cast<unsigned char>(Clamp8(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128));
}

}  // namespace

SceneSource::SceneSource(IScriptEnvironment& env, int width, int height, const char* pixelType,
                         int frames)
    : vi_(MakeVideoInfo(env, "SceneSource", width, height, pixelType, 25, 1, frames)) {
  // GetFrame's clamp needs at least one frame, since its upper bound would otherwise fall below 0.
  if (frames <= 0) env.ThrowError("SceneSource: frames must be positive, not %d", frames);
}

PVideoFrame AVS_STDCALL SceneSource::GetFrame(int n, IScriptEnvironment* env) {
  n = std::clamp(n, 0, vi_.num_frames - 1);
  PVideoFrame frame = env->NewVideoFrame(vi_, 8);
  unsigned char* row = frame->GetWritePtr();
  if (!row) env->ThrowError("SceneSource: the host gave a frame that cannot be written");
  const Scene scene(vi_.width, vi_.height, n);
  for (int y = 0; y < vi_.height; ++y, row += frame->GetPitch()) {
    if (vi_.IsYUY2()) {
      for (int x = 0; x < vi_.width; x += 2) {
        const Rgb left = scene.At(x, y);
        const Rgb right = scene.At(x + 1, y);
        // Two pixels share four bytes, Y U Y V, so the loop relies on an even width.
        unsigned char* p = row + 2 * x;
        Chroma(left, right, p[1], p[3]);
        p[0] = Luma(left);
        p[2] = Luma(right);
      }
    } else {
      for (int x = 0; x < vi_.width; ++x) {
        const Rgb c = scene.At(x, y);
        unsigned char* p = row + 4 * x;
        // RGB32 keeps its bytes in the order blue, green, red, alpha.
        p[0] = static_cast<unsigned char>(c.b);
        p[1] = static_cast<unsigned char>(c.g);
        p[2] = static_cast<unsigned char>(c.r);
        p[3] = 255;
      }
    }
  }
  return frame;
}

AVSValue CreateSceneSource(AVSValue args, void*, IScriptEnvironment* env) {
  try {
    return new SceneSource(*env, args[0].AsInt(320), args[1].AsInt(240), args[2].AsString("YUY2"),
                           args[3].AsInt(60));
  } catch (const std::bad_alloc&) {
    env->ThrowError("SceneSource: out of memory");
  }
  return AVSValue();  // not reached: ThrowError does not return
}

}  // namespace velmor::host
