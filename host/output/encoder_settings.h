// SPDX-License-Identifier: MIT
// The encoder a video output is written with, as the user chose it (velmor-run's --codec, --crf,
// --bitrate and --preset, spelt as FFmpeg's encoders and options are), and which choices a
// container can hold. Plain rules without FFmpeg, so that a command line is judged before
// anything runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/output/output_kind.h"

namespace velmor::output {

struct EncoderSettings {
  std::string codec;                 // an FFmpeg encoder's name; "": the container's default
  std::optional<int> crf;            // constant quality, for the codecs that have it
  std::optional<long long> bitrate;  // bits per second, for the lossy codecs
  std::string preset;                // libx264's and libx265's speed against size; "": medium
  bool Chosen() const { return !codec.empty() || crf || bitrate || !preset.empty(); }
};

// The default: .mp4 H.264 through libx264 at CRF 16, preset medium; .mkv and .avi FFV1.
inline constexpr int kDefaultX264Crf = 16;
// libx265 at CRF 18 looks as free of loss as libx264 at 16; libvpx-vp9 runs at constant quality.
inline constexpr int kDefaultX265Crf = 18;
inline constexpr int kDefaultVp9Crf = 31;
inline constexpr const char* kDefaultPreset = "medium";

// "2M", "2.5M", "800k", "800000" (FFmpeg's spelling: k is 1000, M a million, G a thousand
// million) in bits per second, from 1k to 1G; -1 for anything else.
long long ParseBitrate(std::string_view text);

// The encoder an output of kind is written with under settings: the chosen codec, else the
// kind's own (libx264 for .mp4, ffv1 for .mkv and .avi; "" for the other kinds).
std::string EncoderName(OutputKind kind, const EncoderSettings& settings);

// Whether the codec keeps every pixel exactly (ffv1, utvideo).
bool IsLosslessCodec(std::string_view codec);

// "" when an output of kind can be written with settings; else one line saying why not and
// what would work (a codec the container cannot hold, a CRF for a lossless codec or out of the
// codec's range, both a CRF and a bitrate, a preset for a codec without presets, any setting
// for an output that is not compressed video).
std::string EncoderSettingsProblem(OutputKind kind, const EncoderSettings& settings);

}  // namespace velmor::output
