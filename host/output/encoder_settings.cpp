// SPDX-License-Identifier: MIT
#include "host/output/encoder_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace velmor::output {
namespace {

enum Containers : unsigned { kInMp4 = 1, kInMkv = 2, kInAvi = 4 };

struct CodecRule {
  const char* name;
  unsigned containers;
  bool lossless;
  int crfMost;  // 0: no CRF
  bool presets;
};

// The encoders velmor-run offers, each in the containers that hold it.
constexpr CodecRule kCodecs[] = {
    {"libx264", kInMp4 | kInMkv, false, 51, true},
    {"libx265", kInMp4 | kInMkv, false, 51, true},
    {"libvpx-vp9", kInMp4 | kInMkv, false, 63, false},
    {"mpeg4", kInMp4 | kInMkv | kInAvi, false, 0, false},
    {"ffv1", kInMkv | kInAvi, true, 0, false},
    {"utvideo", kInMkv | kInAvi, true, 0, false},
};

constexpr const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};

const CodecRule* FindCodec(std::string_view name) {
  for (const CodecRule& rule : kCodecs) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

unsigned ContainerBit(OutputKind kind) {
  switch (kind) {
    case OutputKind::kMp4:
      return kInMp4;
    case OutputKind::kMatroska:
      return kInMkv;
    case OutputKind::kAvi:
      return kInAvi;
    default:
      return 0;
  }
}

const char* Extension(OutputKind kind) {
  switch (kind) {
    case OutputKind::kMp4:
      return ".mp4";
    case OutputKind::kMatroska:
      return ".mkv";
    default:
      return ".avi";
  }
}

// "a, b and c" of the codecs that match.
template <typename Match>
std::string CodecList(Match match) {
  std::string list;
  std::string last;
  for (const CodecRule& rule : kCodecs) {
    if (!match(rule)) continue;
    if (!last.empty()) list += (list.empty() ? "" : ", ") + last;
    last = rule.name;
  }
  return list.empty() ? last : list + " and " + last;
}

}  // namespace

long long ParseBitrate(std::string_view text) {
  if (text.empty() || text.size() > 20) return -1;
  double scale = 1;
  switch (text.back()) {
    case 'k':
    case 'K':
      scale = 1e3;
      break;
    case 'M':
      scale = 1e6;
      break;
    case 'G':
      scale = 1e9;
      break;
    default:
      break;
  }
  const std::string digits(scale == 1 ? text : text.substr(0, text.size() - 1));
  // Digits with at most one decimal point, not at the start: no signs, exponents or spaces.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) return -1;
  int points = 0;
  for (const char c : digits) {
    if (c == '.') {
      ++points;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return -1;
    }
  }
  if (points > 1) return -1;
  char* end = nullptr;
  const double value = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size() || !std::isfinite(value)) return -1;
  const double bits = std::round(value * scale);
  if (bits < 1e3 || bits > 1e9) return -1;
  return static_cast<long long>(bits);
}

std::string EncoderName(OutputKind kind, const EncoderSettings& settings) {
  if (!settings.codec.empty()) return settings.codec;
  switch (kind) {
    case OutputKind::kMp4:
      return "libx264";
    case OutputKind::kMatroska:
    case OutputKind::kAvi:
      return "ffv1";
    default:
      return "";
  }
}

bool IsLosslessCodec(std::string_view codec) {
  const CodecRule* rule = FindCodec(codec);
  return rule && rule->lossless;
}

std::string EncoderSettingsProblem(OutputKind kind, const EncoderSettings& settings) {
  if (!settings.Chosen()) return "";
  const unsigned container = ContainerBit(kind);
  if (container == 0) {
    return "--codec, --crf, --bitrate and --preset are for .mp4, .mkv and .avi outputs "
           "(.y4m, .png and raw frames are not compressed)";
  }
  if (settings.crf && settings.bitrate) return "give --crf or --bitrate, not both";
  const std::string codec = EncoderName(kind, settings);
  const CodecRule* rule = FindCodec(codec);
  if (!rule) {
    return "--codec takes " + CodecList([](const CodecRule&) { return true; }) + ", not '" + codec +
           "'";
  }
  if (!(rule->containers & container)) {
    return std::string(Extension(kind)) + " cannot hold " + codec + "; it holds " +
           CodecList([&](const CodecRule& r) { return (r.containers & container) != 0; });
  }
  const std::string lossy = CodecList([](const CodecRule& r) { return !r.lossless; });
  if (rule->lossless && (settings.crf || settings.bitrate)) {
    return std::string(settings.crf ? "--crf" : "--bitrate") + ": " + codec +
           " is lossless, it has no quality to set (" + lossy + " have one)";
  }
  if (settings.crf && rule->crfMost == 0) {
    return "--crf: " + codec + " has no constant quality; give --bitrate (a CRF is for " +
           CodecList([](const CodecRule& r) { return r.crfMost > 0; }) + ")";
  }
  if (settings.crf && (*settings.crf < 0 || *settings.crf > rule->crfMost)) {
    return "--crf takes 0 to " + std::to_string(rule->crfMost) + " for " + codec + ", not " +
           std::to_string(*settings.crf);
  }
  if (!settings.preset.empty()) {
    if (!rule->presets) {
      return "--preset: " + codec + " has no presets (" +
             CodecList([](const CodecRule& r) { return r.presets; }) + " have)";
    }
    bool known = false;
    for (const char* preset : kPresets) known = known || settings.preset == preset;
    if (!known) {
      std::string list;
      for (const char* preset : kPresets) list += (list.empty() ? "" : ", ") + std::string(preset);
      return "--preset takes " + list + ", not '" + settings.preset + "'";
    }
  }
  return "";
}

namespace {

constexpr std::size_t kMegabyte = std::size_t{1} << 20;

// Where the budget is short, libx264 keeps this many threads and frames of look-ahead while it
// can, giving up first the rest of each.
constexpr int kX264KeptThreads = 4;
constexpr int kX264KeptLookahead = 10;

// The presets' rc-lookahead, in the order of kPresets.
constexpr int kPresetLookahead[] = {0, 0, 10, 20, 30, 40, 50, 60, 60, 60};

std::size_t Pixels(int width, int height) {
  return static_cast<std::size_t>(std::max(width, 1)) *
         static_cast<std::size_t>(std::max(height, 1));
}

}  // namespace

int X264AutoThreads(int height, unsigned cores) {
  const int byCores = static_cast<int>(std::max(cores, 1u) * 3 / 2);
  const int byRows = std::max(1, (height + 15) / 16 / 2);
  constexpr int kX264MostThreads = 128;  // libx264's own bound
  return std::clamp(std::min(byCores, byRows), 1, kX264MostThreads);
}

int X264PresetLookahead(std::string_view preset) {
  for (std::size_t i = 0; i < std::size(kPresets); ++i) {
    if (preset == kPresets[i]) return kPresetLookahead[i];
  }
  return kPresetLookahead[5];
}

// Peak resident memory of ffmpeg 5.1 with libx264 164 (preset medium, CRF 16, 4:2:0) on a
// 15-core machine, less the same decode without it, measured with /usr/bin/time -v:
//   threads, look-ahead   1, 0    1, 40   4, 0    22, 0    22, 40
//   1280x720               53     169     101      314      434 MB
//   1920x1080             109     353     202      614      882 MB
//   3840x2160             381       -     710     2134     3042 MB (1, 10: 553 MB)
// (MB of 2^20 bytes). The first further threads cost the most a pixel, so a straight fit that
// holds the four-thread figures charges more than measured at 22 threads (up to a third, at 4K):
// 16 MB + pixels x (48 + 14 a further thread + 3.4 a look-ahead frame) bytes, and 4 MB of each
// further thread's own.
std::size_t X264Bytes(int width, int height, int threads, int lookahead) {
  const std::size_t pixels = Pixels(width, height);
  const auto further = static_cast<std::size_t>(std::max(threads, 1) - 1);
  const auto ahead = static_cast<std::size_t>(std::max(lookahead, 0));
  return 16 * kMegabyte + pixels * 48 + further * (pixels * 14 + 4 * kMegabyte) +
         pixels * ahead * 34 / 10;
}

// FFV1 (level 3, any thread count) in velmor-run's .mkv, less the same run's raw output, five
// frames: 160 MB at 1280x720, 352 MB at 1920x1080, 1362 MB at 3840x2160 and 2469 MB at
// 7680x4320 for YUY2 clips; 163, 358, 1528 and 2976 MB for RGB32 ones. Most of it is the packet
// buffer FFmpeg zeroes for the largest frame FFV1 could code (157 bytes a pixel, 311 MB at
// 1080p, up to FFmpeg's bound of 2 GB), which no setting bounds; the rest is up to 13 bytes a
// pixel for YUY2 and 34 for RGB32 (at 4K and 8K). 16 MB + that buffer at 158 bytes a pixel + 16
// bytes a pixel for YUY2, 40 for RGB32, hold them all.
std::size_t Ffv1Bytes(int width, int height, bool rgb) {
  const std::size_t pixels = Pixels(width, height);
  const std::size_t buffer = std::min<std::size_t>(pixels * 158, std::size_t{2048} * kMegabyte);
  return 16 * kMegabyte + buffer + pixels * (rgb ? 40 : 16);
}

EncoderMemory X264OwnMemory(std::string_view preset, int width, int height, unsigned cores) {
  EncoderMemory own;
  own.threads = X264AutoThreads(height, cores);
  own.lookahead = X264PresetLookahead(preset);
  own.bytes = X264Bytes(width, height, own.threads, own.lookahead);
  return own;
}

std::size_t EncoderLeastBytes(std::string_view codec, int width, int height) {
  if (codec == "ffv1") return Ffv1Bytes(width, height, false);
  if (codec == "libx264") return X264Bytes(width, height, 1, 0);
  return 0;
}

std::optional<EncoderMemory> FitEncoderMemory(std::string_view codec, std::string_view preset,
                                              int width, int height, bool rgb, unsigned cores,
                                              std::size_t room, std::size_t* smallest) {
  EncoderMemory memory;
  if (codec == "ffv1") {
    memory.bytes = Ffv1Bytes(width, height, rgb);
    if (smallest) *smallest = memory.bytes;
    if (memory.bytes > room) return std::nullopt;
    return memory;
  }
  if (codec != "libx264") return memory;
  const EncoderMemory own = X264OwnMemory(preset, width, height, cores);
  const int threads = own.threads;
  const int lookahead = own.lookahead;
  memory.bytes = own.bytes;
  if (memory.bytes <= room) return memory;
  // Settings from the most to the fewest bytes, each step one thread or one frame of look-ahead
  // less: threads down to 4 at the preset's look-ahead, look-ahead down to 10 at those, threads
  // down to one at that, and look-ahead down to none. Neither the speed of several threads nor
  // the quality of some look-ahead goes first.
  const int keptThreads = std::min(threads, kX264KeptThreads);
  const int keptLookahead = std::min(lookahead, kX264KeptLookahead);
  std::vector<EncoderMemory> steps;
  for (int t = threads - 1; t >= keptThreads; --t) steps.push_back({t, lookahead, 0});
  for (int l = lookahead - 1; l >= keptLookahead; --l) steps.push_back({keptThreads, l, 0});
  for (int t = keptThreads - 1; t >= 1; --t) steps.push_back({t, keptLookahead, 0});
  for (int l = keptLookahead - 1; l >= 0; --l) steps.push_back({1, l, 0});
  for (EncoderMemory& step : steps) {
    step.bytes = X264Bytes(width, height, step.threads, step.lookahead);
    if (step.bytes <= room) return step;
  }
  if (smallest) *smallest = X264Bytes(width, height, 1, 0);
  return std::nullopt;
}

}  // namespace velmor::output
