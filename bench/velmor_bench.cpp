// SPDX-License-Identifier: MIT
// The benchmark suite. For 720p, 1080p and 2160p YUY2 (and RGB32 for the merge) it times each
// differencing mode, the vote on a random and on an all-marked mask, each merge rule, and the
// default Velmor frame and MaskedMix(a, b, Velmor(a)) through the host, for every variant this
// CPU runs; and, in the same run, copies that read and write as many bytes as the kernels do.
// After the runs it prints ns per pixel, the ratio to the copy, the scalar / fastest ratio and
// whether each target holds (single thread, 1080p, strength 15).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench/jobs.h"
#include "bench/load_average.h"
#include "bench/memory_clip.h"
#include "host/environment.h"
#include "masked_mix/kernels.h"
#include "motion_mask/kernels.h"
#include "plugin/avisynth.h"
#include "simd/cpu_levels.h"

namespace {

using velmor::bench::OneMinuteLoad;
using velmor::host::CpuLevel;
using velmor::host::Environment;
using velmor::host::EnvironmentOptions;

constexpr int kStrength = 15;

// Each mode's target: its fastest variant at most this many times its copy.
constexpr double kModeTargets[] = {1.3, 1.3, 1.3, 1.3, 2.0, 2.0};
static_assert(std::size(kModeTargets) == velmor::motion::kModeCount, "a target for every mode");

struct Resolution {
  const char* name;
  int width;
  int height;
};
const Resolution kResolutions[] = {
    {"720p", 1280, 720}, {"1080p", 1920, 1080}, {"2160p", 3840, 2160}};

struct Variant {
  const char* name;
  long flags;
  CpuLevel level;
};

// Every CPU level this build has and this CPU runs, lowest first.
std::vector<Variant> Variants() {
  std::vector<Variant> variants;
  const long cpuFlags = velmor::cpu::DetectCpuFlags();
  for (const velmor::cpu::Level& level : velmor::cpu::Levels()) {
    if (!velmor::cpu::Runs(level, cpuFlags)) continue;
    variants.push_back({level.name, level.required, static_cast<CpuLevel>(level.id)});
  }
  return variants;
}

// A plane with 64-byte aligned rows and a pitch rounded up to 64, as the host makes them.
struct Plane {
  Plane(int rowSizeArg, int heightArg)
      : rowSize(rowSizeArg),
        height(heightArg),
        pitch((rowSizeArg + 63) / 64 * 64),
        storage(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height) + 64) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    data = storage.data() + ((64 - address % 64) % 64);
  }
  uint8_t* row(int y) { return data + static_cast<std::ptrdiff_t>(y) * pitch; }

  int rowSize;
  int height;
  int pitch;
  std::vector<uint8_t> storage;
  uint8_t* data;
};

void FillRandom(Plane& p, std::mt19937& rng) {
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.rowSize; ++x) p.row(y)[x] = static_cast<uint8_t>(rng());
  }
}

// The frames of one resolution, made once.
struct Workload {
  explicit Workload(const Resolution& r)
      : width(r.width),
        height(r.height),
        prev(2 * r.width, r.height),
        cur(2 * r.width, r.height),
        out(2 * r.width, r.height),
        randomMask(2 * r.width, r.height),
        allMarked(2 * r.width, r.height),
        overlay(2 * r.width, r.height),
        rgbBase(4 * r.width, r.height),
        rgbOverlay(4 * r.width, r.height),
        rgbMask(4 * r.width, r.height) {
    std::mt19937 rng(static_cast<unsigned>(r.width));
    // Random frames: cur is prev with changes of every size, so every mode finds work.
    FillRandom(prev, rng);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < prev.rowSize; ++x) {
        const int v = prev.row(y)[x] + static_cast<int>(rng() % 61) - 30;
        cur.row(y)[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
      // The random mask is mode 1's raw mask of these frames.
      velmor::motion::motion_mode1_yuy2_c(prev.row(y), cur.row(y), randomMask.row(y), prev.rowSize,
                                          kStrength);
      for (int x = 0; x < prev.rowSize; x += 4) {
        const uint32_t all = 0x00FF00FFu;
        std::memcpy(allMarked.row(y) + x, &all, 4);
      }
    }
    FillRandom(overlay, rng);
    FillRandom(rgbBase, rng);
    FillRandom(rgbOverlay, rng);
    FillRandom(rgbMask, rng);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < rgbMask.rowSize; x += 4) {
        if (rng() % 2 == 0) std::memset(rgbMask.row(y) + x, 0, 4);
      }
    }
  }

  int width;
  int height;
  Plane prev, cur, out, randomMask, allMarked, overlay, rgbBase, rgbOverlay, rgbMask;
};

Workload& WorkloadFor(const Resolution& r) {
  static std::map<int, std::unique_ptr<Workload>> cache;
  std::unique_ptr<Workload>& w = cache[r.width];
  if (!w) w = std::make_unique<Workload>(r);
  return *w;
}

void SetPixels(benchmark::State& state, const Resolution& r) {
  state.counters["px"] = static_cast<double>(r.width) * r.height;
}

// --- the copies: read what a kernel reads, write what it writes ---------------------------------
// Eight bytes at a time through 64-bit words, which the compiler vectorises; the AVX2 clone is
// taken where the CPU has it, so the reference is the fastest plain copy this machine makes (the
// baseline SSE2 loop is slower here, and noisier, than the memory allows).

inline uint64_t Word(const uint8_t* p, int x) {
  uint64_t w;
  std::memcpy(&w, p + x, sizeof w);
  return w;
}
inline void PutWord(uint8_t* p, int x, uint64_t w) {
  std::memcpy(p + x, &w, sizeof w);
}

__attribute__((target_clones("avx2", "default"))) void CopyRow2(const uint8_t* __restrict__ a,
                                                                const uint8_t* __restrict__ b,
                                                                uint8_t* __restrict__ o, int n) {
  int x = 0;
  for (; x + 8 <= n; x += 8) PutWord(o, x, Word(a, x) ^ Word(b, x));
  for (; x < n; ++x) o[x] = static_cast<uint8_t>(a[x] ^ b[x]);
}

__attribute__((target_clones("avx2", "default"))) void CopyRow3(uint8_t* __restrict__ a,
                                                                const uint8_t* __restrict__ b,
                                                                const uint8_t* __restrict__ c,
                                                                int n) {
  int x = 0;
  for (; x + 8 <= n; x += 8) PutWord(a, x, Word(a, x) ^ Word(b, x) ^ Word(c, x));
  for (; x < n; ++x) a[x] = static_cast<uint8_t>(a[x] ^ b[x] ^ c[x]);
}

void Copy2To1(benchmark::State& state, const Resolution& r) {
  Workload& w = WorkloadFor(r);
  for (auto _ : state) {
    for (int y = 0; y < w.height; ++y)
      CopyRow2(w.prev.row(y), w.cur.row(y), w.out.row(y), w.prev.rowSize);
    benchmark::ClobberMemory();
  }
  SetPixels(state, r);
}

void Copy1To1(benchmark::State& state, const Resolution& r) {
  Workload& w = WorkloadFor(r);
  for (auto _ : state) {
    for (int y = 0; y < w.height; ++y) {
      std::memcpy(w.out.row(y), w.randomMask.row(y), static_cast<std::size_t>(w.prev.rowSize));
    }
    benchmark::ClobberMemory();
  }
  SetPixels(state, r);
}

void Copy3To1(benchmark::State& state, const Resolution& r, bool rgb) {
  Workload& w = WorkloadFor(r);
  Plane& base = rgb ? w.rgbBase : w.out;
  Plane& overlay = rgb ? w.rgbOverlay : w.overlay;
  Plane& mask = rgb ? w.rgbMask : w.randomMask;
  for (auto _ : state) {
    for (int y = 0; y < w.height; ++y)
      CopyRow3(base.row(y), overlay.row(y), mask.row(y), base.rowSize);
    benchmark::ClobberMemory();
  }
  SetPixels(state, r);
}

// --- the kernels ---------------------------------------------------------------------------------

void Mode(benchmark::State& state, const Resolution& r, const Variant& v, int mode) {
  Workload& w = WorkloadFor(r);
  const velmor::motion::DifferenceRowFn fn =
      velmor::motion::SelectMotionKernels(v.flags).difference[mode - 1];
  for (auto _ : state) {
    for (int y = 0; y < w.height; ++y)
      fn(w.prev.row(y), w.cur.row(y), w.out.row(y), w.prev.rowSize, kStrength);
    benchmark::ClobberMemory();
  }
  SetPixels(state, r);
}

void Vote(benchmark::State& state, const Resolution& r, const Variant& v, bool allMarked) {
  Workload& w = WorkloadFor(r);
  const velmor::motion::DenoiseFn fn = velmor::motion::SelectMotionKernels(v.flags).denoise;
  Plane& mask = allMarked ? w.allMarked : w.randomMask;
  for (auto _ : state) {
    fn(mask.data, mask.pitch, w.out.data, w.out.pitch, mask.rowSize, mask.height);
    benchmark::ClobberMemory();
  }
  SetPixels(state, r);
}

void Merge(benchmark::State& state, const Resolution& r, const Variant& v, bool rgb) {
  Workload& w = WorkloadFor(r);
  const velmor::mix::MixKernels& kernels = velmor::mix::SelectMixKernels(v.flags);
  const velmor::mix::MergeRowFn fn = rgb ? kernels.rgb32 : kernels.yuy2;
  Plane& base = rgb ? w.rgbBase : w.out;
  Plane& overlay = rgb ? w.rgbOverlay : w.overlay;
  Plane& mask = rgb ? w.rgbMask : w.randomMask;
  for (auto _ : state) {
    for (int y = 0; y < w.height; ++y) fn(base.row(y), overlay.row(y), mask.row(y), base.rowSize);
    benchmark::ClobberMemory();
  }
  SetPixels(state, r);
}

// --- through the host ----------------------------------------------------------------------------

enum class HostCase { kVelmorAllMarked, kVelmorRandom, kMix };

void Host(benchmark::State& state, const Resolution& r, const Variant& v, HostCase which) {
  EnvironmentOptions options;
  options.cpuCap = v.level;
  Environment env(options);
  env.LoadPlugin(VELMOR_PLUGIN_PATH);
  const VideoInfo info = velmor::bench::MakeVideoInfo(r.width, r.height, VideoInfo::YUY2);
  std::mt19937 rng(7);
  // All marked: frames alternate between dark and bright luma, so every luma changes by 200.
  auto alternating = [](int f, unsigned char* row, int, int rowSize) {
    for (int x = 0; x < rowSize; x += 2) {
      row[x] = f % 2 == 0 ? 20 : 220;
      row[x + 1] = 128;
    }
  };
  auto random = [&rng](int, unsigned char* row, int, int rowSize) {
    for (int x = 0; x < rowSize; ++x) row[x] = static_cast<unsigned char>(rng());
  };
  PClip a = new velmor::bench::MemoryClip(env, info, which == HostCase::kVelmorAllMarked ? 2 : 4,
                                          which == HostCase::kVelmorAllMarked
                                              ? velmor::bench::MemoryClip::RowFill(alternating)
                                              : velmor::bench::MemoryClip::RowFill(random));
  PClip graph = env.Invoke("Velmor", {AVSValue(a)}).AsClip();
  if (which == HostCase::kMix) {
    PClip b = new velmor::bench::MemoryClip(env, info, 4, random);
    graph = env.Invoke("MaskedMix", {AVSValue(a), AVSValue(b), AVSValue(graph)}).AsClip();
  }
  int n = 1;
  for (auto _ : state) {
    PVideoFrame frame = graph->GetFrame(n++, &env);
    benchmark::DoNotOptimize(frame->GetReadPtr());
  }
  SetPixels(state, r);
}

// --- the summary ---------------------------------------------------------------------------------

// The ns per pixel of every repetition of every case.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      const auto px = run.counters.find("px");
      if (px != run.counters.end()) samples[run.run_name.str()].push_back(ns / px->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // A pass that runs anything starts with its heading, if it has one.
  bool ReportContext(const Context& context) override {
    if (!heading.empty()) {
      GetOutputStream() << "\n" << heading << "\n" << std::flush;
    }
    return ConsoleReporter::ReportContext(context);
  }
  std::map<std::string, std::vector<double>> samples;
  std::string heading;
};

// A case over its repetitions: the median stands for it, and the spread says how far the
// repetitions lay apart ((max - min) / median), so a verdict near its bound can be read as such.
struct Timing {
  double median = 0;
  double spread = 0;
  int runs = 0;
};

Timing Summarise(std::vector<double> values) {
  Timing t;
  if (values.empty()) return t;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  t.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  t.spread = t.median > 0 ? (values.back() - values.front()) / t.median : 0;
  t.runs = static_cast<int>(n);
  return t;
}

// The share of the pairings of a's repetitions with b's in which a took longer: about a half
// for two variants of the same speed, whatever the load, and near 1 for one that is slower.
double SlowerShare(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return 0;
  std::size_t slower = 0;
  for (const double x : a) {
    for (const double y : b) slower += x > y ? 1 : 0;
  }
  return static_cast<double>(slower) / static_cast<double>(a.size() * b.size());
}

// A level counts as slower than the one below it when it loses at least three pairings in four:
// two variants that both run at the memory's speed then do not flip the verdict with the load.
constexpr double kSlowerShare = 0.75;

// The machine counts as busy for the verdicts when the 1-minute load average, at the start or at
// the end, is above half its cores (the others' work then shares the caches and the memory with
// the suite's one thread), or when a verdict's copy spread over its repetitions by more than this
// much: a NOT MET verdict then may be the load's rather than the kernel's.
constexpr double kBusyCopySpread = 0.20;

struct Load {
  double start = -1;  // 1-minute load averages; -1 where unknown
  double end = -1;
  int cores = 0;
  bool Busy() const { return cores > 0 && std::max(start, end) > cores / 2.0; }
};

struct Family {
  std::string name;
  std::vector<std::string> copies;  // the reference is the sum of these copies
  double targetRatio;               // fastest / copy at 1080p; 0 for none
};

// The first line of a file that starts with prefix, or "" (the CPU's model name, the load average).
std::string FirstLineWith(const char* path, const char* prefix) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return "";
  char line[512];
  std::string found;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, prefix, std::strlen(prefix)) == 0) {
      found = line;
      break;
    }
  }
  std::fclose(f);
  while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
  return found;
}

void PrintSummary(const std::map<std::string, std::vector<double>>& samples,
                  const std::vector<Variant>& variants, Load load) {
  int unreliable = 0;
  double worstCopySpread = 0;
  std::map<std::string, Timing> t;
  for (const auto& [name, values] : samples) t[name] = Summarise(values);
  auto timing = [&t](const std::string& name) {
    const auto it = t.find(name);
    return it == t.end() ? Timing{} : it->second;
  };
  std::vector<Family> families;
  for (int m = 0; m < velmor::motion::kModeCount; ++m) {
    families.push_back({"mode" + std::to_string(m + 1), {"2to1"}, kModeTargets[m]});
  }
  families.insert(families.end(), {
                                      {"vote_random", {"1to1"}, 1.5},
                                      {"vote_allmarked", {"1to1"}, 1.5},
                                      {"merge_yuy2", {"3to1_yuy2"}, 1.3},
                                      {"merge_rgb32", {"3to1_rgb32"}, 1.3},
                                      // The default Velmor() frame (mode 1 and the vote) reads
                                      // two frames and writes one: its two-to-one copy.
                                      {"host_velmor_allmarked", {"2to1"}, 1.6},
                                      {"host_velmor_random", {"2to1"}, 1.6},
                                      {"host_mix", {"2to1", "1to1", "3to1_yuy2"}, 0},
                                  });
  std::vector<std::string> verdicts;
  std::vector<std::string> orders;
  std::printf("\n%-22s %-6s %-6s %10s %7s %9s %14s\n", "case", "res", "isa", "ns/pixel", "spread",
              "x copy", "scalar/fastest");
  for (const Family& f : families) {
    for (const Resolution& r : kResolutions) {
      double copy = 0;
      double copySpread = 0;
      for (const std::string& c : f.copies) {
        const Timing ct = timing("copy_" + c + "/" + r.name);
        copy += ct.median;
        copySpread = std::max(copySpread, ct.spread);
      }
      double scalar = 0;
      Timing fastest;
      std::string fastestName;
      std::string order;
      bool inOrder = true;
      const std::vector<double>* below = nullptr;
      for (const Variant& v : variants) {
        const Timing vt = timing(f.name + "/" + v.name + "/" + r.name);
        if (vt.runs == 0) continue;
        if (std::string(v.name) == "c") scalar = vt.median;
        if (fastest.runs == 0 || vt.median < fastest.median) {
          fastest = vt;
          fastestName = v.name;
        }
        std::printf("%-22s %-6s %-6s %10.4f %6.0f%% %9.2f\n", f.name.c_str(), r.name, v.name,
                    vt.median, 100 * vt.spread, copy > 0 ? vt.median / copy : 0.0);
        const std::vector<double>& mine = samples.at(f.name + "/" + v.name + "/" + r.name);
        const double share = below ? SlowerShare(mine, *below) : 0;
        char step[96];
        if (below) {
          std::snprintf(step, sizeof step, " %s %s %.4f (slower in %.0f%% of pairings)",
                        vt.median > Summarise(*below).median ? "<" : ">", v.name, vt.median,
                        100 * share);
        } else {
          std::snprintf(step, sizeof step, "%s %.4f", v.name, vt.median);
        }
        if (share >= kSlowerShare) inOrder = false;
        below = &mine;
        order += step;
      }
      if (fastest.runs > 0) {
        std::printf(
            "%-22s %-6s %-6s %10.4f %6.0f%% %9.2f %14.1f   (copy %.4f ns/pixel, spread %.0f%%)\n",
            f.name.c_str(), r.name, "best", fastest.median, 100 * fastest.spread,
            copy > 0 ? fastest.median / copy : 0.0,
            fastest.median > 0 ? scalar / fastest.median : 0.0, copy, 100 * copySpread);
      }
      if (std::string(r.name) != "1080p" || fastest.runs == 0) continue;
      char line[320];
      if (f.targetRatio > 0) {
        const double ratio = fastest.median / copy;
        const bool met = ratio <= f.targetRatio;
        std::snprintf(line, sizeof line,
                      "%-24s %s: %.2fx the copy (target <= %.1fx, %s; spread %.0f%%, copy %.0f%%)",
                      f.name.c_str(), met ? "MET    " : "NOT MET", ratio, f.targetRatio,
                      fastestName.c_str(), 100 * fastest.spread, 100 * copySpread);
        std::string verdict = line;
        worstCopySpread = std::max(worstCopySpread, copySpread);
        if (!met && (load.Busy() || copySpread > kBusyCopySpread)) {
          std::snprintf(line, sizeof line, " (unreliable: load %.1f, copy spread %.0f%%)",
                        std::max(load.start, load.end), 100 * copySpread);
          verdict += line;
          ++unreliable;
        }
        verdicts.push_back(verdict);
      }
      if (f.name == "host_velmor_allmarked") {
        const double speedup = scalar / fastest.median;
        std::snprintf(line, sizeof line,
                      "%-24s %s: %.1fx faster than scalar (target >= 20x, %s; spread %.0f%%)",
                      f.name.c_str(), speedup >= 20 ? "MET    " : "NOT MET", speedup,
                      fastestName.c_str(), 100 * fastest.spread);
        verdicts.push_back(line);
      }
      // Each level is chosen over the one below it on this machine: it must not be slower.
      std::snprintf(line, sizeof line, "%-24s %s: %s ns/pixel", f.name.c_str(),
                    inOrder ? "MET    " : "NOT MET", order.c_str());
      orders.push_back(line);
    }
  }
  std::printf(
      "\nTargets (single thread, 1080p YUY2, strength 15; medians of %d repetitions; 1-minute "
      "load %.1f before the kernel cases, %.1f after them):\n",
      timing("copy_2to1/1080p").runs, load.start, load.end);
  for (const std::string& v : verdicts) std::printf("  %s\n", v.c_str());
  if (unreliable > 0) {
    std::printf(
        "  %d NOT MET verdict%s unreliable: the machine was busy (1-minute load %.1f before the "
        "kernel cases, %.1f after them, on %d cores; busy above %.1f) or the copy's repetitions "
        "spread above %.0f%% (up to %.0f%% here); run again on a quieter machine before reading "
        "%s as the kernels'.\n",
        unreliable, unreliable == 1 ? " is" : "s are", load.start, load.end, load.cores,
        load.cores / 2.0, 100 * kBusyCopySpread, 100 * worstCopySpread,
        unreliable == 1 ? "it" : "them");
  }
  std::printf(
      "\nNo level slower than the one below it (1080p medians, lowest level first; slower means "
      "losing at least %.0f%% of the pairings of the two levels' repetitions):\n",
      100 * kSlowerShare);
  for (const std::string& o : orders) std::printf("  %s\n", o.c_str());
  std::string model = FirstLineWith("/proc/cpuinfo", "model name");
  if (const std::size_t colon = model.find(": "); colon != std::string::npos) {
    model = model.substr(colon + 2);
  }
  const std::string loadLine = FirstLineWith("/proc/loadavg", "");
  std::printf("\nMachine: %s; load average at the end: %s\n",
              model.empty() ? "unknown" : model.c_str(),
              loadLine.empty() ? "unknown" : loadLine.c_str());
}

// Whether the arguments name a file for Google Benchmark's results, which each pass would write
// afresh.
bool WritesResultsFile(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) return true;
  }
  return false;
}

// The reporter's error stream, line by line to std::cerr, less the line that says a pass matched
// no case: a filter usually picks cases of one pass only. That line is kept, for when neither
// pass ran anything.
class PassErrors : public std::streambuf {
 public:
  const std::string& unmatched() const { return unmatched_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    line_ += static_cast<char>(c);
    if (c == '\n') {
      if (line_.rfind("Failed to match any benchmarks", 0) == 0) {
        unmatched_ = line_;
      } else {
        std::cerr << line_ << std::flush;
      }
      line_.clear();
    }
    return c;
  }

 private:
  std::string line_;
  std::string unmatched_;
};

void RegisterJobs() {
  velmor::bench::RegisterRunnerJobs();
#ifdef VELMOR_BENCH_VIDEO
  velmor::bench::RegisterVideoJobs();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  load.start = OneMinuteLoad();
  load.cores = static_cast<int>(std::thread::hardware_concurrency());
  const std::vector<Variant> variants = Variants();
  for (const Resolution& r : kResolutions) {
    const std::string res = r.name;
    benchmark::RegisterBenchmark(("copy_2to1/" + res).c_str(), Copy2To1, r);
    benchmark::RegisterBenchmark(("copy_1to1/" + res).c_str(), Copy1To1, r);
    benchmark::RegisterBenchmark(("copy_3to1_yuy2/" + res).c_str(), Copy3To1, r, false);
    benchmark::RegisterBenchmark(("copy_3to1_rgb32/" + res).c_str(), Copy3To1, r, true);
    for (const Variant& v : variants) {
      const std::string suffix = std::string("/") + v.name + "/" + res;
      for (int mode = 1; mode <= velmor::motion::kModeCount; ++mode) {
        benchmark::RegisterBenchmark(("mode" + std::to_string(mode) + suffix).c_str(), Mode, r, v,
                                     mode);
      }
      benchmark::RegisterBenchmark(("vote_random" + suffix).c_str(), Vote, r, v, false);
      benchmark::RegisterBenchmark(("vote_allmarked" + suffix).c_str(), Vote, r, v, true);
      benchmark::RegisterBenchmark(("merge_yuy2" + suffix).c_str(), Merge, r, v, false);
      benchmark::RegisterBenchmark(("merge_rgb32" + suffix).c_str(), Merge, r, v, true);
      benchmark::RegisterBenchmark(("host_velmor_allmarked" + suffix).c_str(), Host, r, v,
                                   HostCase::kVelmorAllMarked);
      benchmark::RegisterBenchmark(("host_velmor_random" + suffix).c_str(), Host, r, v,
                                   HostCase::kVelmorRandom);
      benchmark::RegisterBenchmark(("host_mix" + suffix).c_str(), Host, r, v, HostCase::kMix);
    }
  }
  // The kernel cases run first, interleaved among themselves, and the load is read when they end;
  // the jobs follow in a pass of their own. With a results file, which a second pass would write
  // over, everything runs in one pass, interleaved together.
  const bool onePass = WritesResultsFile(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (onePass) RegisterJobs();
  CollectingReporter reporter;
  PassErrors errors;
  std::ostream errorStream(&errors);
  reporter.SetErrorStream(&errorStream);
  std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  load.end = OneMinuteLoad();
  if (!onePass) {
    benchmark::ClearRegisteredBenchmarks();
    RegisterJobs();
    reporter.heading = "The jobs, after the kernel cases:";
    ran += benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  if (ran == 0) {
    std::cerr << errors.unmatched();
    return 1;
  }
  PrintSummary(reporter.samples, variants, load);
  benchmark::Shutdown();
  return 0;
}
