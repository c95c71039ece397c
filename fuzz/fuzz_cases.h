// SPDX-License-Identifier: MIT
// The fuzz cases: what each fuzzer promises about any input, as plain functions over bytes, so
// that the libFuzzer targets (fuzz_*.cpp) and the regression replay in the test suite run the
// very same code. Each returns an empty string when the input was handled as promised and a
// description of the broken promise otherwise; a crash or sanitizer report is a finding too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor::fuzz {

// Any text evaluated as a script, with the plug-in loaded, gives a value or a clear error; a
// clip it gives serves its first and last frame (when small); nothing outlives the environment.
std::string ScriptCase(const uint8_t* data, std::size_t size, const char* pluginPath);

// velmor-run's arguments (NUL-separated) either parse or give a one-line usage error.
std::string ArgumentsCase(const uint8_t* data, std::size_t size);

// The bytes choose a kernel family, the geometry (width, height, pitch slack, start offset,
// flush against an inaccessible page), mode, strength, denoise and the pixels; every variant
// this machine runs gives the scalar bytes, touching nothing outside the rows.
std::string KernelsCase(const uint8_t* data, std::size_t size);

// A few header bytes choose width, height, pixel type and what happens to the file after it
// is opened (nothing, truncated, grown); the rest is the file. RawSource either refuses it with a
// clear error or serves frames equal to the file's bytes.
std::string RawSourceCase(const uint8_t* data, std::size_t size);

// A few header bytes choose the pixel type, the file's extension, whether it shrinks after
// opening and which frames are asked for; the rest is the file. VideoSource either refuses it
// with a one-line error naming itself or serves every frame asked for, in range or not.
// Only in builds with FFmpeg (VideoSourceCaseAvailable()); elsewhere VideoSource refuses all.
std::string VideoSourceCase(const uint8_t* data, std::size_t size);
bool VideoSourceCaseAvailable();

// The instruction sets KernelsCase compares with the scalar code on this machine, and those it
// cannot (built without them, or a CPU that lacks them), for the fuzzers to print at start.
std::string KernelVariantsReport();

}  // namespace velmor::fuzz
