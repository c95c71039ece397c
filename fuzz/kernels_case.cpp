// SPDX-License-Identifier: MIT
// Every kernel variant against the scalar one on geometry and pixels the fuzzer picks, each run
// on fresh guarded planes: outputs pre-filled differently per variant, inputs checked unchanged.
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "fuzz/byte_reader.h"
#include "fuzz/fuzz_cases.h"
#include "fuzz/guarded_plane.h"
#include "masked_mix/kernels.h"
#include "motion_mask/kernels.h"
#include "simd/cpu_levels.h"

namespace velmor::fuzz {
namespace {

struct Variant {
  const char* name;
  const motion::MotionKernels* motion;
  const mix::MixKernels* mix;
};

// The scalar tables first, then the production table of each faster CPU level the build has and
// the CPU runs. A slot a level leaves scalar is compared with itself, which costs little.
const std::vector<Variant>& Variants() {
  static const std::vector<Variant> variants = [] {
    std::vector<Variant> list{{"c", &motion::ScalarMotionKernels(), &mix::ScalarMixKernels()}};
    const long cpuFlags = cpu::DetectCpuFlags();
    for (const cpu::Level& level : cpu::Levels()) {
      if (level.id == cpu::LevelId::kC || !cpu::Runs(level, cpuFlags)) continue;
      list.push_back({level.name, &motion::SelectMotionKernels(level.required),
                      &mix::SelectMixKernels(level.required)});
    }
    return list;
  }();
  return variants;
}

struct Geometry {
  int rowSize, height, pitch, startOffset;
  bool flush;
};

// Pixel bytes for a plane: the fuzz bytes over and over (zeros when there are none).
std::vector<uint8_t> Pixels(const ByteReader& r, std::size_t count, std::size_t skip) {
  std::vector<uint8_t> bytes(count);
  const std::size_t n = r.Remaining();
  for (std::size_t i = 0; i < count; ++i) bytes[i] = n ? r.Rest()[(i + skip) % n] : 0;
  return bytes;
}

std::string Mismatch(const char* what, const Variant& v, const Geometry& g,
                     const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return std::string(what) + ": " + v.name + " differs from c at (" +
             std::to_string(i % static_cast<std::size_t>(g.rowSize)) + ", " +
             std::to_string(i / static_cast<std::size_t>(g.rowSize)) +
             "): " + std::to_string(got[i]) + " vs " + std::to_string(want[i]) + " (row size " +
             std::to_string(g.rowSize) + ", height " + std::to_string(g.height) + ")";
    }
  }
  return "";
}

// A plane of the case's geometry holding the given rows.
struct Planes {
  explicit Planes(const Geometry& g) : g_(g) {}
  GuardedPlane& Add(const std::vector<uint8_t>& rows) {
    planes.emplace_back(
        std::make_unique<GuardedPlane>(g_.rowSize, g_.height, g_.pitch, g_.startOffset, g_.flush));
    planes.back()->SetRows(rows);
    return *planes.back();
  }
  // The first plane whose canary is damaged, by its index.
  std::string Damage(const char* what, const Variant& v) const {
    for (std::size_t i = 0; i < planes.size(); ++i) {
      const std::string where = planes[i]->Damage();
      if (!where.empty()) {
        return std::string(what) + ": " + v.name + " wrote outside plane " + std::to_string(i) +
               ": " + where;
      }
    }
    return "";
  }
  Geometry g_;
  std::vector<std::unique_ptr<GuardedPlane>> planes;
};

// Runs body(variant, planes) for every variant; body returns the output rows. The inputs are
// planes 0 .. inputs - 1, and those from firstReadOnly on must come back unchanged.
std::string Compare(const char* what, const Geometry& g,
                    const std::vector<std::vector<uint8_t>>& inputs, std::size_t firstReadOnly,
                    const std::function<std::vector<uint8_t>(const Variant&, Planes&)>& body) {
  std::vector<uint8_t> reference;
  for (const Variant& v : Variants()) {
    Planes planes(g);
    for (const auto& rows : inputs) planes.Add(rows);
    const std::vector<uint8_t> out = body(v, planes);
    if (std::string damage = planes.Damage(what, v); !damage.empty()) return damage;
    for (std::size_t i = firstReadOnly; i < inputs.size(); ++i) {
      if (planes.planes[i]->Rows() != inputs[i]) {
        return std::string(what) + ": " + v.name + " changed input plane " + std::to_string(i);
      }
    }
    if (&v == &Variants().front()) {
      reference = out;
    } else if (std::string diff = Mismatch(what, v, g, out, reference); !diff.empty()) {
      return diff;
    }
  }
  return "";
}

// What a variant's output planes hold before it runs: different for each, so a byte it leaves
// unwritten shows as a difference.
uint8_t Fill(const Variant& v) {
  return static_cast<uint8_t>(v.name[0]);
}

int Strength(ByteReader& r) {
  const uint8_t pick = r.U8();
  // Mostly near the useful range, sometimes any int at all.
  return (pick & 0x80) ? static_cast<int>(r.U32()) : pick % 64;
}

}  // namespace

std::string KernelVariantsReport() {
  std::string text = "kernel variants compared with c:";
  for (const Variant& v : Variants()) {
    if (&v != &Variants().front()) text += std::string(" ") + v.name;
  }
  if (Variants().size() == 1) text += " NONE (this build or CPU has only the scalar kernels)";
  for (const cpu::Level& level : cpu::Levels()) {
    if (!level.built) text += std::string("; ") + level.name + " not built";
  }
  return text;
}

std::string KernelsCase(const uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  const uint8_t family = r.U8() % 4;
  const int units = 1 + r.U16() % 320;  // pixels (YUY2 pairs for the merge)
  Geometry g{};
  g.height = 1 + r.U8() % 12;
  const int slack = r.U8() % 80;
  const uint8_t layout = r.U8();
  g.flush = (layout & 1) != 0;
  g.startOffset = (layout >> 1) % 64;
  const int mode = 1 + r.U8() % motion::kModeCount;
  const int strength = Strength(r);
  const bool denoise = (r.U8() & 1) != 0;

  switch (family) {
    case 0:  // a motion mask as the filter builds it: one mode per row, then maybe the vote
    case 1:  // the vote alone, on any bytes
      g.rowSize = 2 * units;
      break;
    case 2:  // YUY2 merge: whole pixel pairs
    case 3:  // RGB32 merge
      g.rowSize = 4 * units;
      break;
  }
  g.pitch = g.rowSize + slack;
  const std::size_t count =
      static_cast<std::size_t>(g.rowSize) * static_cast<std::size_t>(g.height);
  const std::vector<uint8_t> first = Pixels(r, count, 0);

  if (family == 0) {
    // cur is prev with small changes in most places, so every threshold is crossed somewhere.
    std::vector<uint8_t> cur = Pixels(r, count, count / 2 + 1);
    for (std::size_t i = 0; i < count; ++i) {
      if (cur[i] & 0x40) continue;
      const int v = first[i] + (cur[i] % 9) - 4;
      cur[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    return Compare("motion", g, {first, cur}, 0, [&](const Variant& v, Planes& planes) {
      GuardedPlane& prev = *planes.planes[0];
      GuardedPlane& curPlane = *planes.planes[1];
      GuardedPlane& mask = planes.Add(std::vector<uint8_t>(count, Fill(v)));
      for (int y = 0; y < g.height; ++y) {
        v.motion->difference[mode - 1](prev.Row(y), curPlane.Row(y), mask.Row(y), g.rowSize,
                                       strength);
      }
      if (!denoise) return mask.Rows();
      GuardedPlane& out =
          planes.Add(std::vector<uint8_t>(count, static_cast<uint8_t>(Fill(v) ^ 0x5A)));
      v.motion->denoise(mask.Row(0), mask.Pitch(), out.Row(0), out.Pitch(), g.rowSize, g.height);
      return out.Rows();
    });
  }
  if (family == 1) {
    return Compare("denoise", g, {first}, 0, [&](const Variant& v, Planes& planes) {
      GuardedPlane& in = *planes.planes[0];
      GuardedPlane& out = planes.Add(std::vector<uint8_t>(count, Fill(v)));
      v.motion->denoise(in.Row(0), in.Pitch(), out.Row(0), out.Pitch(), g.rowSize, g.height);
      return out.Rows();
    });
  }
  // The merge: mask words mostly the ones that mark, so every rule is taken.
  const std::vector<uint8_t> overlay = Pixels(r, count, count / 3 + 7);
  std::vector<uint8_t> mask = Pixels(r, count, count / 5 + 3);
  static constexpr uint32_t kWords[] = {0x000000FFu, 0x00FF0000u, 0x00FF00FFu,
                                        0u,          0xFF000000u, 0x00FF00FEu};
  for (std::size_t i = 0; i + 3 < count; i += 4) {
    const uint8_t pick = mask[i];
    if (pick >= 6 * 36) continue;  // keep the raw word
    const uint32_t word = kWords[pick % 6];
    std::memcpy(&mask[i], &word, 4);
  }
  const bool yuy2 = family == 2;
  return Compare(yuy2 ? "merge yuy2" : "merge rgb32", g, {first, overlay, mask}, 1,
                 [&](const Variant& v, Planes& planes) {
                   GuardedPlane& base = *planes.planes[0];
                   const mix::MergeRowFn merge = yuy2 ? v.mix->yuy2 : v.mix->rgb32;
                   for (int y = 0; y < g.height; ++y) {
                     merge(base.Row(y), planes.planes[1]->Row(y), planes.planes[2]->Row(y),
                           g.rowSize);
                   }
                   return base.Rows();
                 });
}

}  // namespace velmor::fuzz
