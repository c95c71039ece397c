// SPDX-License-Identifier: MIT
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
void denoise5x5_rows_yuy2_c(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                            std::ptrdiff_t denoisedPitch, int rowSize, int height, int firstRow,
                            int endRow);

// The same vote for output rows firstRow .. endRow - 1 only (cut to the frame), reading the rows
// of mask they need: mask and denoised point at row 0 of frames of height rows. A filter that
// votes bands of rows as soon as their raw rows are written uses it. The mask holds what the
// differencing modes write: luma 0, 250 or 255 and chroma 0 (more widely, luma 0 or 236 to 255
// and chroma 0, each mark counting as one); the fast variants take that as given, the scalar one
// votes any samples.
using DenoiseRowsFn = void (*)(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                               std::ptrdiff_t denoisedPitch, int rowSize, int height, int firstRow,
                               int endRow);

// The differencing modes, numbered from 1; the filter, the tables and their tests all take the
// count from here.
inline constexpr int kModeCount = 6;

struct MotionKernels {
  DifferenceRowFn difference[kModeCount];  // mode m in difference[m - 1]
  DenoiseFn denoise;
  DenoiseRowsFn denoiseRows;
  const char* name;  // the CPU level: "c", "sse2", "avx2", "neon"
};

// The table for the given CPU flags (simd/cpu_levels.h, the host's CPUF_* as they are): the highest
// CPU level those flags allow (simd/cpu_levels.h), each of its slots the fastest variant built for
// that level or below.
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
// Each instruction set's units override the slots they implement, and only those; each unit is
// built with its own flags and keeps its kernels to itself.
void InitDifferenceModesSse2(MotionKernels& table);
void InitDenoiseSse2(MotionKernels& table);
#endif
#if defined(VELMOR_AVX2_KERNELS)
void InitDifferenceModesAvx2(MotionKernels& table);
void InitDenoiseAvx2(MotionKernels& table);
#endif
#if defined(VELMOR_NEON_KERNELS)
void InitDifferenceModesNeon(MotionKernels& table);
void InitDenoiseNeon(MotionKernels& table);
#endif

}  // namespace velmor::motion
