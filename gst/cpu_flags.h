// SPDX-License-Identifier: MIT
// The CPU flags the elements hand to the kernel selectors.
#pragma once

namespace velmor::gst {

// What the processor has (the flags of simd/cpu_levels.h), capped by VELMOR_CPU as velmor-run caps
// it: c, sse2, avx2 or native, in any case; an unknown value leaves the flags as detected.
long CpuFlags();

}  // namespace velmor::gst
