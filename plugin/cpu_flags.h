// SPDX-License-Identifier: MIT
// The plug-in interface's CPU flags are simd/'s, bit for bit: a host hands the flags it detected
// (capped by the user's setting) to GetCPUFlags as they are, and a filter hands what GetCPUFlags
// reports to its kernel selector as it is. Both sides include this, so a change to either list
// that breaks the match fails their builds.
#pragma once

#include "plugin/avisynth.h"
#include "simd/cpu_levels.h"

static_assert(CPUF_SSE2 == velmor::cpu::kFlagSse2);
static_assert(CPUF_SSSE3 == velmor::cpu::kFlagSsse3);
static_assert(CPUF_SSE4_1 == velmor::cpu::kFlagSse41);
static_assert(CPUF_AVX2 == velmor::cpu::kFlagAvx2);
static_assert(CPUF_NEON == velmor::cpu::kFlagNeon);
