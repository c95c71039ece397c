#include "tests/support/kernel_support.h"

#include <cstring>
#include <stdexcept>

#include "plugin/avisynth.h"

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velmor::testing {
namespace {

bool CpuHas(const char* feature) {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  if (std::strcmp(feature, "sse2") == 0) return __builtin_cpu_supports("sse2");
  if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2");
#endif
  (void)feature;
  return false;
}

void FillRandom(uint8_t* p, std::size_t n, std::mt19937& rng) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

#if defined(VELMOR_X86_KERNELS)
constexpr bool kSse2Built = true;
#else
constexpr bool kSse2Built = false;
#endif
#if defined(VELMOR_AVX2_KERNELS)
constexpr bool kAvx2Built = true;
#else
constexpr bool kAvx2Built = false;
#endif

Isa MakeIsa(const char* name, long flags, bool built) {
  const bool cpu = CpuHas(name);
  return {name, flags, built && cpu,
          !built ? "this build has no such variant" : (!cpu ? "this CPU lacks it" : "")};
}

}  // namespace

const std::vector<Isa>& FasterIsas() {
  static const std::vector<Isa> isas{
      MakeIsa("sse2", CPUF_SSE2, kSse2Built),
      MakeIsa("avx2", CPUF_SSE2 | CPUF_AVX2, kAvx2Built),
  };
  return isas;
}

const Isa* FindIsa(const std::string& name) {
  for (const Isa& isa : FasterIsas()) {
    if (name == isa.name) return &isa;
  }
  return nullptr;
}

Plane::Plane(int rowSizeArg, int heightArg, int pitchArg, int offsetArg, std::mt19937& rng)
    : rowSize(rowSizeArg), height(heightArg), pitch(pitchArg), offset(offsetArg) {
  const std::size_t size = static_cast<std::size_t>(offset) +
                           static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height) + 16;
  bytes.resize(size);
  FillRandom(bytes.data(), bytes.size(), rng);
}

void Plane::RepaintPadding(std::mt19937& rng) {
  std::vector<uint8_t> fresh(bytes.size());
  FillRandom(fresh.data(), fresh.size(), rng);
  for (int y = 0; y < height; ++y) {
    const std::size_t start = static_cast<std::size_t>(offset) +
                              static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch);
    std::memcpy(fresh.data() + start, bytes.data() + start, static_cast<std::size_t>(rowSize));
  }
  bytes.swap(fresh);
}

std::vector<uint8_t> PackedRows(const Plane& plane) {
  std::vector<uint8_t> rows;
  for (int y = 0; y < plane.height; ++y) {
    const uint8_t* r = plane.data() + static_cast<std::ptrdiff_t>(y) * plane.pitch;
    rows.insert(rows.end(), r, r + plane.rowSize);
  }
  return rows;
}

bool FencesSupported() {
#if defined(__unix__)
  return true;
#else
  return false;
#endif
}

FencedPlane::FencedPlane(const Plane& source, bool atEnd)
    : pitch_(source.rowSize), height_(source.height) {
#if defined(__unix__)
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = static_cast<std::size_t>(pitch_) * static_cast<std::size_t>(height_);
  const std::size_t body = (size + page - 1) / page * page + page;
  mapped_ = body + 2 * page;
  void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<uint8_t*>(m);
  mprotect(base_, page, PROT_NONE);
  mprotect(base_ + page + body, page, PROT_NONE);
  data_ = atEnd ? base_ + page + body - size : base_ + page;
  const std::vector<uint8_t> rows = PackedRows(source);
  if (!rows.empty()) std::memcpy(data_, rows.data(), rows.size());
#else
  (void)source;
  (void)atEnd;
  throw std::runtime_error("fenced planes need mmap");
#endif
}

FencedPlane::~FencedPlane() {
#if defined(__unix__)
  if (base_) munmap(base_, mapped_);
#endif
}

std::vector<uint8_t> FencedPlane::Rows() const {
  return std::vector<uint8_t>(data_, data_ + static_cast<std::ptrdiff_t>(pitch_) * height_);
}

}  // namespace velmor::testing
