// SPDX-License-Identifier: MIT
// The encoder a video output is written with, as the user chose it (velmor-run's --codec, --crf,
// --bitrate and --preset, spelt as FFmpeg's encoders and options are), and which choices a
// container can hold. Plain rules without FFmpeg, so that a command line is judged before
// anything runs.
#pragma once

#include <cstddef>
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

// What an encoder keeps of its own while it writes pictures of one size: its frame threads and
// look-ahead, and the bytes they take. threads 0 and lookahead -1 are FFmpeg's and the preset's
// own choice, the settings a file is written with when the budget has room for them.
struct EncoderMemory {
  int threads = 0;
  int lookahead = -1;     // libx264's rc-lookahead, in frames
  std::size_t bytes = 0;  // 0: an encoder whose memory is not modelled (libx265, libvpx-vp9, ...)
};

// The frame threads libx264 starts by itself for pictures height rows high on cores cores: one
// and a half a core, at most one for every 32 rows, and at most 128.
int X264AutoThreads(int height, unsigned cores);
// The rc-lookahead of a libx264 preset ("" or unknown: medium's 40).
int X264PresetLookahead(std::string_view preset);
// What libx264 keeps for width x height pictures with threads frame threads and lookahead frames
// of look-ahead, and FFV1 for its pictures (it cannot be bounded: one zeroed packet buffer of the
// largest frame it could code, and the planes it codes from, larger for RGB pictures).
std::size_t X264Bytes(int width, int height, int threads, int lookahead);
std::size_t Ffv1Bytes(int width, int height, bool rgb);
// libx264's own settings for width x height pictures on cores cores with preset: the threads it
// starts, the preset's look-ahead, and the bytes they take.
EncoderMemory X264OwnMemory(std::string_view preset, int width, int height, unsigned cores);
// What codec takes at its smallest setting for width x height pictures (0: not modelled), of
// the kind that takes the fewest (FFV1: YUY2's).
std::size_t EncoderLeastBytes(std::string_view codec, int width, int height);

// The settings codec writes width x height pictures (RGB ones when rgb) with when room bytes of
// the budget are left for it: the encoder's own while they fit; else, for libx264, the most that
// fit, giving up threads down to 4, then look-ahead down to 10 frames, then threads down to one,
// then the rest of the look-ahead. Decided from the sizes alone, so the same command gets the
// same settings every run. Nothing when even the smallest setting does not fit; *smallest then
// holds what that setting takes.
std::optional<EncoderMemory> FitEncoderMemory(std::string_view codec, std::string_view preset,
                                              int width, int height, bool rgb, unsigned cores,
                                              std::size_t room, std::size_t* smallest = nullptr);

}  // namespace velmor::output
