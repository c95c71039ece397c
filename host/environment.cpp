// SPDX-License-Identifier: MIT
#include "host/environment.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "host/filter_hints.h"
#include "host/footage_origin.h"
#include "host/frame_cache.h"
#include "host/sources/request_hint.h"
#include "host/sources/shared_source.h"
#include "plugin/cpu_flags.h"
#include "simd/cpu_levels.h"

namespace velmor::host {
namespace {

// The host's levels are the kernels' CPU levels, in their order, then kNative.
static_assert(static_cast<int>(CpuLevel::kNative) == cpu::kLevelCount);
// ParseCpuLevel casts a kernel level's id straight to CpuLevel, and CapCpuFlags uses a CpuLevel as
// an index into the kernels' table, so the two enumerations have to keep the same order.
static_assert(static_cast<int>(CpuLevel::kAvx2) == static_cast<int>(cpu::LevelId::kAvx2));

// kNative is one past the last entry of the table, so it has to return before the lookup. The mask
// can only clear bits: a cap above what the processor has adds no flag.
long CapCpuFlags(long flags, CpuLevel cap) {
  if (cap == CpuLevel::kNative) return flags;
  return flags & cpu::Levels()[static_cast<std::size_t>(cap)].kept;
}

// Types must match exactly, with no conversion between them. A signature letter not listed here
// accepts no value at all.
bool Matches(char type, const AVSValue& value) {
  switch (type) {
    case 'c':
      return value.IsClip();
    case 'i':
      return value.IsInt();
    case 'b':
      return value.IsBool();
    case 's':
      return value.IsString();
    default:
      return false;
  }
}

// The index counts from zero and the message from one: index 0 with the name path gives "argument
// 1 (path)".
std::string DescribeArgument(std::size_t index, const Parameter& p) {
  std::string text = "argument " + std::to_string(index + 1);
  if (!p.name.empty()) text += " (" + p.name + ")";
  return text;
}

}  // namespace

// On false, level keeps the value it had.
bool ParseCpuLevel(std::string_view text, CpuLevel& level) {
  if (const cpu::Level* known = cpu::FindLevel(text.data(), text.size())) {
    level = static_cast<CpuLevel>(known->id);
  } else if (SameName(text, "native")) {
    level = CpuLevel::kNative;
  } else {
    return false;
  }
  return true;
}

// An unset or empty variable leaves its option at the default. A bad value throws
// std::invalid_argument, except for VELMOR_POISON, where any text has a meaning.
EnvironmentOptions EnvironmentOptions::FromProcessEnvironment() {
  EnvironmentOptions options;
  if (const char* poison = std::getenv("VELMOR_POISON"); poison && *poison) {
    char* end = nullptr;
    // Base 0 lets the value be decimal, hexadecimal with 0x or octal with a leading 0: 0xCD reads
    // as 205.
    const unsigned long value = std::strtoul(poison, &end, 0);
    if (end && *end == '\0' && value == 0) {
      options.poison = false;
    } else {
      // Whatever is not a plain zero turns poisoning on, but only a whole number up to 255 changes
      // the byte: 300 or yes poisons with the default value.
      options.poison = true;
      if (end && *end == '\0' && value <= 255)
        options.poisonValue = static_cast<unsigned char>(value);
    }
  }
  if (const char* cpu = std::getenv("VELMOR_CPU"); cpu && *cpu) {
    if (!ParseCpuLevel(cpu, options.cpuCap)) {
      throw std::invalid_argument(std::string("VELMOR_CPU must be ") + kCpuLevelWords + ", not '" +
                                  cpu + "'");
    }
  }
  if (const char* guard = std::getenv("VELMOR_GUARD"); guard && *guard) {
    if (!ParseGuardMode(guard, options.guard)) {
      throw std::invalid_argument(std::string("VELMOR_GUARD must be off, canary or flush, not '") +
                                  guard + "'");
    }
  }
  if (const char* cache = std::getenv("VELMOR_INDEX_CACHE"); cache && *cache) {
    // off in any case, or an absolute folder: a relative one would follow the current folder.
    const std::string value = cache;
    if (!SameName(value, "off") && !std::filesystem::path(value).is_absolute()) {
      throw std::invalid_argument("VELMOR_INDEX_CACHE must be off or an absolute folder, not '" +
                                  value + "'");
    }
  }
  if (const char* offset = std::getenv("VELMOR_FRAME_OFFSET"); offset && *offset) {
    char* end = nullptr;
    const long value = std::strtol(offset, &end, 0);
    // The test on the end pointer refuses trailing text such as 8px. 24 passes; 12 fails because
    // it is not a multiple of 8.
    if (!end || *end != '\0' || value < 0 || value >= kFrameAlignment || value % 8 != 0) {
      throw std::invalid_argument(
          std::string("VELMOR_FRAME_OFFSET must be 0 to 56 and a multiple of 8, not '") + offset +
          "'");
    }
    options.frameOffset = static_cast<int>(value);
  }
  return options;
}

Environment::Environment() : Environment(EnvironmentOptions::FromProcessEnvironment()) {}

Environment::Environment(const EnvironmentOptions& options)
    : options_(options), cpuFlags_(CapCpuFlags(cpu::DetectCpuFlags(), options.cpuCap)) {
  pool_.SetPoison(options.poison, options.poisonValue);
  pool_.SetGuard(options.guard, options.frameOffset);
  // The callback lets the pool ask for this environment's cached frames to be let go. It captures
  // this, so the environment has to stay at one address for as long as the pool may call it.
  pool_.SetBudget(
      options.budget, [this] { DropCachedFrames(); }, options.sharedByThreads);
  RegisterBuiltins(*this);
}

// Registers no built-in functions and leaves sharedByThreads out of the pool's budget; the rest is
// set up as in the constructor above.
Environment::Environment(const EnvironmentOptions& options, FramesOnly)
    : options_(options), cpuFlags_(CapCpuFlags(cpu::DetectCpuFlags(), options.cpuCap)) {
  pool_.SetPoison(options.poison, options.poisonValue);
  pool_.SetGuard(options.guard, options.frameOffset);
  pool_.SetBudget(options.budget, [this] { DropCachedFrames(); });
}

Environment::~Environment() = default;

// A negative length measures s up to its terminator; otherwise exactly that many bytes are copied,
// so s must have them. The result points into strings_, which must keep its elements in place as
// it grows: a short std::string holds its text inside itself, and moving it would leave earlier
// pointers dangling.
char* AVS_STDCALL Environment::SaveString(const char* s, int length) {
  if (!s) s = "";
  const std::size_t n = length < 0 ? std::strlen(s) : static_cast<std::size_t>(length);
  strings_.emplace_back(s, n);
  return strings_.back().data();
}

// AvisynthError carries only a pointer, so the text is saved in the environment first; message
// itself may be gone by the time the error is caught.
void Environment::Raise(const std::string& message) {
  throw AvisynthError(SaveString(message.c_str()));
}

// The text is cut to 1023 characters and a terminator. Raise has no such limit, and takes its
// message as it is, without reading percent signs as formats.
void Environment::ThrowError(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt ? fmt : "", args);
  va_end(args);
  throw AvisynthError(SaveString(buffer));
}

// The signature is parsed before the table is touched, so a refused function leaves an earlier one
// of that name in place. Names are keyed in lower case, and a later registration replaces the
// earlier.
void AVS_STDCALL Environment::AddFunction(const char* name, const char* params, ApplyFunc apply,
                                          void* userData) {
  if (!name || !*name || !params || !apply)
    Raise("AddFunction: a function needs a name, a signature and a creator");
  auto signature = ParseSignature(params);
  if (!signature) {
    Raise(std::string("AddFunction: ") + name + ": unsupported parameter signature \"" + params +
          "\"");
  }
  // loading_ is the library whose entry is running, if there is one. Stored as the function's
  // owner, it later tells Invoke that a plug-in made the clip.
  FunctionEntry entry{name, params, std::move(*signature), apply, userData, loading_};
  functions_.insert_or_assign(LowerName(name), std::move(entry));
}

// Marks an entry that already exists and does nothing for an unknown name, so it has to come after
// AddFunction.
void Environment::ShareFunction(std::string_view name) {
  auto it = functions_.find(LowerName(name));
  if (it != functions_.end()) it->second.shared = true;
}

bool AVS_STDCALL Environment::FunctionExists(const char* name) {
  return name && FindFunction(name) != nullptr;
}

// The pointer leads into functions_, and registering the same name again overwrites the entry
// behind it. Copy the entry before running code that may register functions.
const FunctionEntry* Environment::FindFunction(std::string_view name) const {
  auto it = functions_.find(LowerName(name));
  return it == functions_.end() ? nullptr : &it->second;
}

PVideoFrame AVS_STDCALL Environment::NewVideoFrame(const VideoInfo& vi, int) {
  const std::string size = std::to_string(vi.width) + "x" + std::to_string(vi.height);
  // BytesPerPixel is 0 for a pixel type it doesn't know. A width or height of 0 is let through to
  // the pool.
  if (vi.width < 0 || vi.height < 0 || vi.BytesPerPixel() == 0) {
    Raise("NewVideoFrame: cannot make a " + size + " frame of pixel type " +
          std::to_string(vi.pixel_type));
  }
  // Both failures are turned into AvisynthError, the one kind of error Invoke and the plug-in
  // interface deal in.
  try {
    return pool_.NewFrame(vi.RowSize(), vi.height, &vi);
  } catch (const std::bad_alloc&) {
    Raise("NewVideoFrame: out of memory for a " + size + " frame");
  } catch (const BudgetExceeded& e) {
    Raise(std::string("NewVideoFrame: ") + e.what());
  }
}

// True means *pvf now holds a new frame, so pointers taken from the old one no longer belong to
// it. False means nothing changed: there was no frame, or it was writable already.
bool AVS_STDCALL Environment::MakeWritable(PVideoFrame* pvf) {
  if (!pvf || !*pvf || (*pvf)->IsWritable()) return false;
  const VideoFrame& source = *pvf->get();
  const int rowSize = source.GetRowSize();
  const int height = source.GetHeight();
  PVideoFrame copy;
  // The copy goes to a local first and replaces *pvf only once it is filled, so a failure here
  // leaves the caller's frame as it was.
  try {
    copy = pool_.NewFrame(rowSize, height, nullptr, "a copy of a frame to write");
  } catch (const std::bad_alloc&) {
    Raise("MakeWritable: out of memory");
  } catch (const BudgetExceeded& e) {
    Raise(std::string("MakeWritable: ") + e.what());
  }
  unsigned char* dst = copy->GetWritePtr();
  const unsigned char* src = source.GetReadPtr();
  for (int y = 0; y < height; ++y) {
    // The two frames may differ in pitch, so rows are copied one at a time, and only their rowSize
    // bytes. Widening y before the multiplication keeps the offset of a large frame from
    // overflowing int.
    std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * copy->GetPitch(),
                src + static_cast<std::ptrdiff_t>(y) * source.GetPitch(),
                static_cast<std::size_t>(rowSize));
  }
  *pvf = copy;
  return true;
}

// The checks run from the cheapest to the dearest, and each relies on those before it: the frame
// exists, the clip's format is known, the pool made the frame, and then its size and pitch are
// compared.
void Environment::CheckServedFrame(const std::string& filter, int n, const VideoInfo& vi,
                                   const PVideoFrame& frame) {
  const std::string frameNo = "frame " + std::to_string(n);
  if (!frame) Raise(filter + ": returned no frame for " + frameNo);
  if (vi.BytesPerPixel() == 0 || vi.width < 0 || vi.height < 0) {
    Raise(filter + ": its clip has no video of a known pixel type (type " +
          std::to_string(vi.pixel_type) + ", " + std::to_string(vi.width) + "x" +
          std::to_string(vi.height) + ")");
  }
  if (!pool_.Owns(frame.get())) {
    Raise(filter + ": returned a frame this host did not make, for " + frameNo);
  }
  const int rowSize = frame->GetRowSize();
  const int height = frame->GetHeight();
  // Widths are compared in bytes, not pixels: a YUY2 clip 640 pixels wide needs rows of 1280.
  if (rowSize != vi.RowSize() || height != vi.height) {
    Raise(filter + ": returned a frame of " + std::to_string(rowSize) + "x" +
          std::to_string(height) + " bytes for a clip of " + std::to_string(vi.RowSize()) + "x" +
          std::to_string(vi.height) + ", for " + frameNo);
  }
  // With a pitch below the row size, each row would run into the next.
  if (frame->GetPitch() < rowSize) {
    Raise(filter + ": returned a frame whose pitch " + std::to_string(frame->GetPitch()) +
          " is less than its row size " + std::to_string(rowSize) + ", for " + frameNo);
  }
  if (pool_.Guard() == GuardMode::kOff) return;
  // The search isn't limited to the served frame, so the damage may lie in another buffer; the
  // message says whether that one was released, just returned or still in use elsewhere.
  if (auto damage = pool_.FindDamagedGuard()) {
    const char* whose = !damage->live                               ? "a released frame"
                        : damage->buffer == frame->GetFrameBuffer() ? "the frame it returned"
                                                                    : "another frame in use";
    Raise(filter + ": " + frameNo + ": a guard byte of " + whose + " (" +
          std::to_string(damage->rowSize) + "x" + std::to_string(damage->height) +
          " bytes) was overwritten, " + damage->where);
  }
}

void Environment::LoadPlugin(const std::string& path) {
  std::string error;
  std::shared_ptr<PluginLibrary> library = PluginLibrary::Open(path, error);
  if (!library) Raise("LoadPlugin: " + error);
  // Set only while the entry runs, because RunEntry calls back into AddFunction, which reads it.
  loading_ = library;
  try {
    library->RunEntry(*this);
  } catch (...) {
    // Left set after a failure, it would make this library the owner of whatever is registered
    // next.
    loading_.reset();
    throw;
  }
  loading_.reset();
  plugins_.push_back(std::move(library));
}

// Builds one node of the graph: positional values, then named ones, are fitted to the signature,
// the graph's depth is checked, the clips read are told the access pattern, and the function runs.
// A clip it returns is wrapped in a cache before the script sees it.
AVSValue Environment::Invoke(std::string_view name, const std::vector<AVSValue>& positional,
                             const std::vector<NamedArgument>& named) {
  const FunctionEntry* found = FindFunction(name);
  if (!found) Raise("there is no function named '" + std::string(name) + "'");
  // A copy: the call may register functions (LoadPlugin) and replace this very entry.
  const FunctionEntry function = *found;
  const std::string& fname = function.name;
  const std::vector<Parameter>& params = function.signature;

  // Every slot starts undefined, which is how the later steps tell a free slot from a filled one
  // and how a function sees an optional argument that was left out.
  std::vector<AVSValue> args(params.size());
  if (positional.size() > params.size()) {
    Raise(fname + ": too many arguments (it takes " + std::to_string(params.size()) + ")");
  }
  for (std::size_t i = 0; i < positional.size(); ++i) {
    if (!Matches(params[i].type, positional[i])) {
      Raise(fname + ": " + DescribeArgument(i, params[i]) + " must be " + TypeName(params[i].type) +
            ", not " + TypeName(positional[i].Type()));
    }
    args[i] = positional[i];
  }
  for (const NamedArgument& arg : named) {
    std::size_t index = params.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!params[i].name.empty() && SameName(params[i].name, arg.name)) index = i;
    }
    if (index == params.size()) Raise(fname + ": it has no argument named '" + arg.name + "'");
    // Catches a name repeated in the call as well as one whose slot a positional value already
    // took.
    if (args[index].Defined())
      Raise(fname + ": argument '" + params[index].name + "' is given twice");
    if (!Matches(params[index].type, arg.value)) {
      Raise(fname + ": " + DescribeArgument(index, params[index]) + " must be " +
            TypeName(params[index].type) + ", not " + TypeName(arg.value.Type()));
    }
    args[index] = arg.value;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i].optional && !args[i].Defined()) {
      Raise(fname + ": " + DescribeArgument(i, params[i]) + " (" + TypeName(params[i].type) +
            ") is missing");
    }
  }
  // A call without clips has depth 1. One that reads clips of depths 2 and 5 has depth 6: the
  // deepest input counts, not the sum.
  int depth = 1;
  for (const AVSValue& arg : args) {
    if (arg.IsClip()) depth = std::max(depth, ClipDepth(arg.AsClip()) + 1);
  }
  // Checked before the function is applied, so a script that goes too deep fails while it is built
  // and not in the middle of a render.
  if (depth > options_.maxGraphDepth) {
    Raise(fname + ": the script's graph would be " + std::to_string(depth) +
          " calls deep; the most is " + std::to_string(options_.maxGraphDepth) +
          ", what the render threads' stack holds");
  }

  // The caches of the clips this call reads keep the frames its filter reads around a request,
  // and a source behind one learns the same pattern as a hint.
  const ReadWindow window = ReadWindowOf(function.name);
  for (const AVSValue& arg : args) {
    if (!arg.IsClip()) continue;
    if (auto* cached = dynamic_cast<CachedClip*>(arg.AsClip().get())) cached->Read(window);
    GiveRequestHint(arg.AsClip(), window.before, window.after);
  }

  const AVSValue argArray(args.data(), static_cast<int>(args.size()));
  AVSValue result;
  try {
    // Sharing is decided here, where the graph is built: the run's registry of sources opens a
    // shared function's clip once for every environment.
    result = function.shared && options_.sharedSources
                 ? options_.sharedSources->Call(function, argArray, this)
                 : function.apply(argArray, function.userData, this);
  } catch (const AvisynthError& error) {
    // A plug-in's fixed message, with what the user needs to fix it added after it.
    const std::string message = error.msg ? error.msg : "";
    // Only plug-in functions get a hint. Without one, the bare throw passes on the original error
    // unchanged.
    const std::string hint = function.owner ? FilterErrorHint(fname, message, argArray) : "";
    if (hint.empty()) throw;
    Raise(message + hint);
  }
  if (!result.IsClip()) return result;
  PClip clip = result.AsClip();
  if (function.owner) {
    if (!clip) Raise(fname + ": the plug-in returned an empty clip");
    // The wrapper takes the function's name and its owning library along with the clip, so both
    // stay at hand after this call's copy of the entry is gone.
    clip = new FilterClip(fname, clip, function.owner);
  }
  if (!clip) return result;
  // The cache records depth, so that a later call reading this clip can add one to it.
  auto* cached = new CachedClip(clip, *this, depth);
  // The PClip takes its reference before anything else can throw; if NoteFootageOrigin fails, the
  // cache is released and not leaked.
  const PClip held(cached);
  NoteFootageOrigin(fname, argArray, *cached);
  return AVSValue(held);
}

// Both constructors give this to the pool as its way to get frames back under the budget. caches_
// is walked directly, so Drop must not add or remove entries of it.
void Environment::DropCachedFrames() {
  for (CachedClip* cache : caches_) cache->Drop();
}

}  // namespace velmor::host
