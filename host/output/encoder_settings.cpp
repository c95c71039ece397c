// SPDX-License-Identifier: MIT
#include "host/output/encoder_settings.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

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

}  // namespace velmor::output
