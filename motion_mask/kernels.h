// The motion mask's hot loops: pure functions over rows and planes, with no host and no state.
// Every kernel has a scalar version (_c) that reads like the rule it implements; faster variants
// must give the same bytes. A filter picks its table once, when it is made.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor::motion {

// One row of a differencing mode. Reads bytes 0 .. rowSize - 1 of prev and cur and writes bytes
// 0 .. rowSize - 1 of mask, nothing else. rowSize is even (YUY2: two bytes per pixel).
using DifferenceRowFn = void (*)(const uint8_t* prev, const uint8_t* cur, uint8_t* mask,
                                 int rowSize, int strength);

// The 5 x 5 majority vote from a raw mask plane into a second plane.
using DenoiseFn = void (*)(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                           std::ptrdiff_t denoisedPitch, int rowSize, int height);

struct MotionKernels {
  DifferenceRowFn difference[6];  // modes 1 to 6
  DenoiseFn denoise;
  const char* name;  // the instruction set: "c", "sse2", "avx2"
};

// The table for the given host CPU flags (CPUF_*): the fastest variant those flags allow.
const MotionKernels& SelectMotionKernels(long cpuFlags);
const MotionKernels& ScalarMotionKernels();

void motion_mode1_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength);
void motion_mode2_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength);
void motion_mode3_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength);
void motion_mode4_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength);
void motion_mode5_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength);
void motion_mode6_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength);

void denoise5x5_yuy2_c(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                       std::ptrdiff_t denoisedPitch, int rowSize, int height);

#if defined(VELMOR_X86_KERNELS)
// x86 variants, each in its own translation unit built with its instruction set's flags. They
// give exactly the bytes of the scalar functions above for every input.
#define VELMOR_DECLARE_DIFFERENCE(isa)                                              \
  void motion_mode1_yuy2_##isa(const uint8_t*, const uint8_t*, uint8_t*, int, int); \
  void motion_mode2_yuy2_##isa(const uint8_t*, const uint8_t*, uint8_t*, int, int); \
  void motion_mode3_yuy2_##isa(const uint8_t*, const uint8_t*, uint8_t*, int, int); \
  void motion_mode4_yuy2_##isa(const uint8_t*, const uint8_t*, uint8_t*, int, int); \
  void motion_mode5_yuy2_##isa(const uint8_t*, const uint8_t*, uint8_t*, int, int); \
  void motion_mode6_yuy2_##isa(const uint8_t*, const uint8_t*, uint8_t*, int, int); \
  void denoise5x5_yuy2_##isa(const uint8_t*, std::ptrdiff_t, uint8_t*, std::ptrdiff_t, int, int);
VELMOR_DECLARE_DIFFERENCE(sse2)
VELMOR_DECLARE_DIFFERENCE(avx2)
#undef VELMOR_DECLARE_DIFFERENCE

const MotionKernels& Sse2MotionKernels();
const MotionKernels& Avx2MotionKernels();
#endif

}  // namespace velmor::motion
