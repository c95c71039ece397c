// SPDX-License-Identifier: MIT
// A host of the plug-in interface as a Visual C++ host author would write one: built in MSVC mode
// from plugin/avisynth.h alone (no code of this project's host), it loads Velmor.dll, registers
// its functions, builds filters through their creators, checks what they pass through to their
// source and renders frames, checking each byte against a reference file. It also makes the
// filters raise script errors and checks that the plug-in released every reference it held and
// destroyed every filter.
//
//   foreign_host.exe PLUGIN CASE_FILE CPU      (CPU: c, sse2 or avx2: the flags it reports)
//
// Every line of CASE_FILE is one case (files are named relative to the current directory):
//   velmor IN WIDTH HEIGHT TYPE MODE STRENGTH DENOISE EXPECTED   Velmor(IN, MODE, STRENGTH,
//   DENOISE) mix BASE OVERLAY MASK WIDTH HEIGHT TYPE EXPECTED             MaskedMix(BASE, OVERLAY,
//   MASK)
//       (a MASK of "velmor" is Velmor(BASE) with its defaults)
//   error IN WIDTH HEIGHT TYPE MODE MESSAGE...                   Velmor(IN, MODE) must raise
//   MESSAGE
// TYPE is YUY2 or RGB32; DENOISE is 0 or 1. New frames are filled with 0xA5, like the project's
// runner with VELMOR_POISON=1, so bytes a filter leaves unwritten compare equal too.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/avisynth.h"

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* path);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) int __stdcall VirtualProtect(void* address, size_t size,
                                                   unsigned long protection,
                                                   unsigned long* previous);
int __cdecl __getmainargs(int* argc, char*** argv, char*** envp, int expandWildcards,
                          int* startInfo);
}

namespace {

constexpr unsigned char kPoison = 0xA5;
constexpr int kMaxFrames = 256;
constexpr int kMaxStrings = 64;

int failures = 0;

// printf into text, cut to its size.
template <size_t size>
void Format(char (&text)[size], const char* fmt, va_list args) {
  _vsnprintf(text, size - 1, fmt, args);
  text[size - 1] = '\0';
}

void Fail(const char* what, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  Format(text, fmt, args);
  va_end(args);
  printf("foreign host: %s: FAILED: %s\n", what, text);
  ++failures;
}

}  // namespace

// The host's frames: made here, handed out with one reference, reused once nobody holds them.
class HostFrameAccess {
 public:
  static VideoFrame* NewFrame(int rowSize, int height) {
    for (int i = 0; i < count; ++i) {
      VideoFrame* frame = frames[i];
      if (frame->refcount == 0 && frame->vfb->refcount == 0 && frame->row_size == rowSize &&
          frame->height == height) {
        return Prepare(frame);
      }
    }
    if (count == kMaxFrames) return nullptr;
    auto* buffer = new VideoFrameBuffer();
    const int pitch = (rowSize + 63) / 64 * 64;
    buffer->data_size = pitch * height;
    buffer->data = static_cast<unsigned char*>(malloc(static_cast<size_t>(buffer->data_size) + 1));
    auto* frame = new VideoFrame();
    frame->vfb = buffer;
    frame->pitch = pitch;
    frame->row_size = rowSize;
    frame->height = height;
    frames[count++] = frame;
    return Prepare(frame);
  }

  // Frames still held by anyone.
  static int FramesInUse() {
    int held = 0;
    for (int i = 0; i < count; ++i) {
      if (frames[i]->refcount != 0 || frames[i]->vfb->refcount != 0) ++held;
    }
    return held;
  }

  static void FreeAll() {
    for (int i = 0; i < count; ++i) {
      free(frames[i]->vfb->data);
      delete frames[i]->vfb;
      delete frames[i];
    }
    count = 0;
  }

 private:
  static VideoFrame* Prepare(VideoFrame* frame) {
    frame->vfb->refcount = 1;  // the frame's hold on its buffer
    memset(frame->vfb->data, kPoison, static_cast<size_t>(frame->vfb->data_size));
    return frame;
  }

  static VideoFrame* frames[kMaxFrames];
  static int count;
};

VideoFrame* HostFrameAccess::frames[kMaxFrames];
int HostFrameAccess::count = 0;

namespace {

VideoInfo MakeInfo(int width, int height, int frames, const char* type) {
  VideoInfo vi = {};
  vi.width = width;
  vi.height = height;
  vi.fps_numerator = 25;
  vi.fps_denominator = 1;
  vi.num_frames = frames;
  vi.pixel_type = strcmp(type, "RGB32") == 0 ? VideoInfo::BGR32 : VideoInfo::YUY2;
  return vi;
}

class Environment : public IScriptEnvironment {
 public:
  explicit Environment(long flags) : cpuFlags(flags) {}
  ~Environment() override {
    for (int i = 0; i < stringCount; ++i) free(strings[i]);
  }

  long AVS_STDCALL GetCPUFlags() override { return cpuFlags; }

  char* AVS_STDCALL SaveString(const char* s, int length) override {
    const size_t n = length < 0 ? strlen(s) : static_cast<size_t>(length);
    if (stringCount == kMaxStrings) {
      free(strings[0]);
      memmove(strings, strings + 1, sizeof strings[0] * (kMaxStrings - 1));
      --stringCount;
    }
    char* copy = static_cast<char*>(malloc(n + 1));
    memcpy(copy, s, n);
    copy[n] = '\0';
    strings[stringCount++] = copy;
    return copy;
  }

  [[noreturn]] void ThrowError(const char* fmt, ...) override {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    Format(text, fmt, args);
    va_end(args);
    ++errorsRaised;
    throw AvisynthError(SaveString(text, -1));
  }

  void AVS_STDCALL AddFunction(const char* name, const char* params, ApplyFunc apply,
                               void* userData) override {
    if (functionCount == 2) {
      Fail("AvisynthPluginInit", "more than two functions registered (%s)", name);
      return;
    }
    functions[functionCount++] = {name, params, apply, userData};
  }

  bool AVS_STDCALL FunctionExists(const char* name) override { return Find(name) != nullptr; }

  PVideoFrame AVS_STDCALL NewVideoFrame(const VideoInfo& vi, int) override {
    VideoFrame* frame = HostFrameAccess::NewFrame(vi.RowSize(), vi.height);
    if (!frame) ThrowError("NewVideoFrame: too many frames");
    return frame;
  }

  bool AVS_STDCALL MakeWritable(PVideoFrame* pvf) override {
    if ((*pvf)->IsWritable()) return false;
    const VideoFrame& source = *pvf->get();
    PVideoFrame copy = HostFrameAccess::NewFrame(source.GetRowSize(), source.GetHeight());
    for (int y = 0; y < source.GetHeight(); ++y) {
      memcpy(copy->GetWritePtr() + y * copy->GetPitch(),
             source.GetReadPtr() + y * source.GetPitch(), static_cast<size_t>(source.GetRowSize()));
    }
    *pvf = copy;
    return true;
  }

  struct Function {
    const char* name;
    const char* params;
    ApplyFunc apply;
    void* userData;
  };

  const Function* Find(const char* name) const {
    for (int i = 0; i < functionCount; ++i) {
      if (strcmp(functions[i].name, name) == 0) return &functions[i];
    }
    return nullptr;
  }

  Function functions[2] = {};
  int functionCount = 0;
  int errorsRaised = 0;

 private:
  long cpuFlags;
  char* strings[kMaxStrings] = {};
  int stringCount = 0;
};

// A clip of raw frames from a file, read whole when the clip is made.
class RawClip : public IClip {
 public:
  static int live;

  RawClip(const char* path, int width, int height, const char* type, int failFrom = -1)
      : failFrom_(failFrom) {
    ++live;
    vi = MakeInfo(width, height, 0, type);
    frameSize = vi.RowSize() * height;
    if (FILE* file = fopen(path, "rb")) {
      fseek(file, 0, SEEK_END);
      const long size = ftell(file);
      fseek(file, 0, SEEK_SET);
      bytes = static_cast<unsigned char*>(malloc(static_cast<size_t>(size) + 1));
      if (bytes && fread(bytes, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size))
        vi.num_frames = static_cast<int>(size / frameSize);
      fclose(file);
    }
  }
  ~RawClip() override {
    free(bytes);
    --live;
  }

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    if (failFrom_ >= 0 && n >= failFrom_) env->ThrowError("RawClip: frame %d cannot be read", n);
    if (n < 0) n = 0;
    if (n >= vi.num_frames) n = vi.num_frames - 1;
    PVideoFrame frame = env->NewVideoFrame(vi, 8);
    const int rowSize = vi.RowSize();
    for (int y = 0; y < vi.height; ++y) {
      memcpy(frame->GetWritePtr() + y * frame->GetPitch(), bytes + n * frameSize + y * rowSize,
             static_cast<size_t>(rowSize));
    }
    return frame;
  }
  // Odd frames are of the top field, so that a forwarded answer shows.
  bool AVS_STDCALL GetParity(int n) override { return (n & 1) != 0; }
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment*) override {
    audioBuffer = buf;
    audioStart = start;
    audioCount = count;
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi; }

  // The last GetAudio call.
  void* audioBuffer = nullptr;
  int audioStart = 0;
  int audioCount = 0;

 private:
  VideoInfo vi;
  int failFrom_;
  int frameSize = 0;
  unsigned char* bytes = nullptr;
};

int RawClip::live = 0;

// Points the plug-in's import of msvcrt.dll's malloc at replacement, or back at the original when
// replacement is null, so that a case can run out of memory inside the plug-in only.
class MallocImport {
 public:
  explicit MallocImport(unsigned char* module) {
    auto at = [&](unsigned long offset) { return module + offset; };
    auto word = [&](unsigned long offset) {
      unsigned long value;
      memcpy(&value, at(offset), sizeof value);
      return value;
    };
    const unsigned long nt = word(0x3C);
    // The import directory: the second data directory of the 32-bit optional header.
    const unsigned long imports = word(nt + 24 + 96 + 8);
    for (unsigned long d = imports; word(d + 12) != 0; d += 20) {
      if (_stricmp(reinterpret_cast<const char*>(at(word(d + 12))), "msvcrt.dll") != 0) continue;
      for (unsigned long i = 0;; i += 4) {
        const unsigned long name = word(word(d) + i);
        if (name == 0) break;
        if ((name & 0x80000000UL) == 0 &&
            strcmp(reinterpret_cast<const char*>(at(name + 2)), "malloc") == 0) {
          slot_ = reinterpret_cast<void**>(at(word(d + 16) + i));
          original_ = *slot_;
        }
      }
    }
  }

  bool Found() const { return slot_ != nullptr; }

  void Replace(void* replacement) {
    unsigned long previous = 0;
    VirtualProtect(slot_, sizeof *slot_, 0x04 /* PAGE_READWRITE */, &previous);
    *slot_ = replacement ? replacement : original_;
    VirtualProtect(slot_, sizeof *slot_, previous, &previous);
  }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

MallocImport* pluginMalloc = nullptr;

extern "C" void* __cdecl NoMemory(size_t) {
  return nullptr;
}

// Calls a creator the way a Visual C++ host does: the argument array by value.
AVSValue Create(Environment& env, const char* name, const AVSValue* args, int count) {
  const Environment::Function* function = env.Find(name);
  if (!function) env.ThrowError("%s is not registered", name);
  return function->apply(AVSValue(args, count), function->userData, &env);
}

// The operations a filter takes from GenericVideoFilter, each in its own vtable slot: they must
// give the source's answers.
void CheckPassThrough(const char* what, const PClip& filter, RawClip& source) {
  if (filter->GetVersion() != AVISYNTH_INTERFACE_VERSION)
    Fail(what, "GetVersion gives %d", filter->GetVersion());
  if (!filter->GetParity(3) || filter->GetParity(4)) Fail(what, "GetParity is not the source's");
  char buffer[4];
  filter->GetAudio(buffer, 7, 3, nullptr);
  if (source.audioBuffer != buffer || source.audioStart != 7 || source.audioCount != 3)
    Fail(what, "GetAudio did not reach the source with its arguments");
  if (memcmp(&filter->GetVideoInfo(), &source.GetVideoInfo(), sizeof(VideoInfo)) != 0)
    Fail(what, "GetVideoInfo is not the source's");
}

// Renders every frame of the clip and compares it with the reference file.
void Render(const char* what, const PClip& clip, Environment& env, const char* expectedPath) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const int rowSize = vi.RowSize();
  FILE* file = fopen(expectedPath, "rb");
  if (!file) return Fail(what, "cannot open %s", expectedPath);
  fseek(file, 0, SEEK_END);
  const long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  if (size != static_cast<long>(rowSize) * vi.height * vi.num_frames || size == 0) {
    fclose(file);
    return Fail(what, "%s has %ld bytes, the clip %d frames of %dx%d", expectedPath, size,
                vi.num_frames, rowSize, vi.height);
  }
  auto* expected = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
  const bool read =
      fread(expected, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
  fclose(file);
  if (!read) {
    free(expected);
    return Fail(what, "cannot read %s", expectedPath);
  }
  for (int n = 0; n < vi.num_frames; ++n) {
    const PVideoFrame frame = clip->GetFrame(n, &env);
    if (frame->GetRowSize() != rowSize || frame->GetHeight() != vi.height) {
      Fail(what, "frame %d is %dx%d bytes", n, frame->GetRowSize(), frame->GetHeight());
      break;
    }
    const unsigned char* want = expected + static_cast<long>(n) * rowSize * vi.height;
    bool same = true;
    for (int y = 0; y < vi.height && same; ++y) {
      same = memcmp(frame->GetReadPtr() + y * frame->GetPitch(), want + y * rowSize,
                    static_cast<size_t>(rowSize)) == 0;
      if (!same) Fail(what, "frame %d row %d differs from %s", n, y, expectedPath);
    }
    if (!same) break;
  }
  free(expected);
}

void RunCase(Environment& env, const char* line) {
  char in[128], overlay[128], mask[128], type[16], expected[128], function[16];
  int width = 0, height = 0, mode = 0, strength = 0, denoise = 0, offset = 0, from = 0;
  try {
    if (sscanf(line, "velmor %127s %d %d %15s %d %d %d %127s", in, &width, &height, type, &mode,
               &strength, &denoise, expected) == 8) {
      auto* source = new RawClip(in, width, height, type);
      const AVSValue args[5] = {PClip(source), mode, strength, denoise != 0, AVSValue()};
      const PClip filter = Create(env, "Velmor", args, 5).AsClip();
      CheckPassThrough(line, filter, *source);
      Render(line, filter, env, expected);
    } else if (sscanf(line, "mix %127s %127s %127s %d %d %15s %127s", in, overlay, mask, &width,
                      &height, type, expected) == 7) {
      auto* baseClip = new RawClip(in, width, height, type);
      const PClip base = baseClip;
      PClip maskClip;
      if (strcmp(mask, "velmor") == 0) {
        const AVSValue velmorArgs[5] = {base, AVSValue(), AVSValue(), AVSValue(), AVSValue()};
        maskClip = Create(env, "Velmor", velmorArgs, 5).AsClip();
      } else {
        maskClip = new RawClip(mask, width, height, type);
      }
      const AVSValue args[3] = {base, PClip(new RawClip(overlay, width, height, type)), maskClip};
      const PClip filter = Create(env, "MaskedMix", args, 3).AsClip();
      CheckPassThrough(line, filter, *baseClip);
      Render(line, filter, env, expected);
    } else if (sscanf(line, "error %127s %d %d %15s %d %n", in, &width, &height, type, &mode,
                      &offset) == 5 &&
               offset > 0) {
      const char* message = line + offset;
      const int raisedBefore = env.errorsRaised;
      const AVSValue args[5] = {PClip(new RawClip(in, width, height, type)), mode, AVSValue(),
                                AVSValue(), AVSValue()};
      try {
        Create(env, "Velmor", args, 5);
        Fail(line, "no error was raised");
      } catch (const AvisynthError& error) {
        if (env.errorsRaised != raisedBefore + 1)
          Fail(line, "the error did not come from the host");
        if (strcmp(error.msg, message) != 0) Fail(line, "raised \"%s\"", error.msg);
      }
      // The source was handed over with one reference; the failed filter must have let go of it.
      if (args[0].AsClip()->GetRefcount() != 2)
        Fail(line, "the source is held %d times after the error",
             args[0].AsClip()->GetRefcount() - 1);
    } else if (sscanf(line, "oom %15s %127s %d %d %15s %n", function, in, &width, &height, type,
                      &offset) == 5 &&
               offset > 0) {
      const char* message = line + offset;
      const PClip source = new RawClip(in, width, height, type);
      const bool mix = strcmp(function, "MaskedMix") == 0;
      const AVSValue args[5] = {source, mix ? AVSValue(source) : AVSValue(),
                                mix ? AVSValue(source) : AVSValue(), AVSValue(), AVSValue()};
      pluginMalloc->Replace(reinterpret_cast<void*>(NoMemory));
      try {
        Create(env, function, args, mix ? 3 : 5);
        Fail(line, "no error was raised");
      } catch (const AvisynthError& error) {
        if (strcmp(error.msg, message) != 0) Fail(line, "raised \"%s\"", error.msg);
      }
      pluginMalloc->Replace(nullptr);
      if (source->GetRefcount() != (mix ? 4 : 2))
        Fail(line, "the source is held %d times after the error", source->GetRefcount());
    } else if (sscanf(line, "raise %15s %127s %d %d %15s %d", function, in, &width, &height, type,
                      &from) == 6) {
      const PClip failing = new RawClip(in, width, height, type, from);
      PClip filter;
      if (strcmp(function, "MaskedMix") == 0) {
        const PClip plain = new RawClip(in, width, height, type);
        const AVSValue args[3] = {plain, plain, failing};
        filter = Create(env, function, args, 3).AsClip();
      } else {
        const AVSValue args[5] = {failing, AVSValue(), AVSValue(), AVSValue(), AVSValue()};
        filter = Create(env, function, args, 5).AsClip();
      }
      char wanted[64];
      _snprintf(wanted, sizeof wanted - 1, "RawClip: frame %d cannot be read", from);
      wanted[sizeof wanted - 1] = '\0';
      for (int n = 0; n <= from; ++n) {
        try {
          const PVideoFrame frame = filter->GetFrame(n, &env);
          if (n == from) Fail(line, "frame %d came without the error", n);
        } catch (const AvisynthError& error) {
          if (n != from || strcmp(error.msg, wanted) != 0)
            Fail(line, "frame %d raised \"%s\"", n, error.msg);
        }
      }
    } else {
      Fail(line, "cannot read this case");
      return;
    }
  } catch (const AvisynthError& error) {
    Fail(line, "unexpected script error \"%s\"", error.msg);
  }
  // Everything the case made is released now: every filter destroyed through its virtual
  // destructor, which released the clips and frames it held.
  if (RawClip::live != 0) Fail(line, "%d source clips are still alive", RawClip::live);
  if (const int held = HostFrameAccess::FramesInUse()) Fail(line, "%d frames are still held", held);
}

long CpuFlags(const char* level) {
  if (strcmp(level, "avx2") == 0) return CPUF_SSE2 | CPUF_AVX2;
  if (strcmp(level, "sse2") == 0) return CPUF_SSE2;
  return 0;
}

void CheckRegistration(const Environment& env) {
  static const char* const expected[2][2] = {
      {"Velmor", "c[mode]i[strength]i[denoise]b[fast]b"},
      {"MaskedMix", "ccc"},
  };
  if (env.functionCount != 2)
    Fail("AvisynthPluginInit", "%d functions registered", env.functionCount);
  for (int i = 0; i < env.functionCount; ++i) {
    const Environment::Function& f = env.functions[i];
    if (strcmp(f.name, expected[i][0]) != 0 || strcmp(f.params, expected[i][1]) != 0 ||
        f.userData != nullptr || f.apply == nullptr) {
      Fail("AvisynthPluginInit", "function %d is %s \"%s\"", i + 1, f.name, f.params);
    }
  }
}

int Main(int argc, char** argv) {
  if (argc != 4) {
    printf("usage: foreign_host.exe PLUGIN CASE_FILE c|sse2|avx2\n");
    return 2;
  }
  void* module = LoadLibraryA(argv[1]);
  if (!module) {
    printf("foreign host: cannot load %s\n", argv[1]);
    return 1;
  }
  auto entry =
      reinterpret_cast<AvisynthPluginInitFunc>(GetProcAddress(module, "_AvisynthPluginInit@4"));
  if (!entry) {
    printf("foreign host: %s has no _AvisynthPluginInit@4\n", argv[1]);
    return 1;
  }
  MallocImport mallocImport(static_cast<unsigned char*>(module));
  if (!mallocImport.Found()) {
    printf("foreign host: %s does not import malloc from msvcrt.dll\n", argv[1]);
    return 1;
  }
  pluginMalloc = &mallocImport;
  FILE* cases = fopen(argv[2], "r");
  if (!cases) {
    printf("foreign host: cannot open %s\n", argv[2]);
    return 1;
  }
  int count = 0;
  {
    Environment env(CpuFlags(argv[3]));
    if (const char* result = entry(&env)) Fail("AvisynthPluginInit", "returned \"%s\"", result);
    CheckRegistration(env);
    char line[512];
    while (fgets(line, sizeof line, cases)) {
      size_t length = strlen(line);
      while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        line[--length] = '\0';
      if (length == 0) continue;
      RunCase(env, line);
      ++count;
    }
  }
  fclose(cases);
  HostFrameAccess::FreeAll();
  FreeLibrary(module);
  printf("foreign host (%s): %d cases, %d failures\n", argv[3], count, failures);
  return failures == 0 && count > 0 ? 0 : 1;
}

}  // namespace

// The process starts here: no C runtime startup code of Visual C++'s, msvcrt.dll has set itself
// up when it was loaded.
extern "C" void __cdecl ForeignHostStart() {
  int argc = 0;
  char** argv = nullptr;
  char** envp = nullptr;
  int startInfo = 0;
  __getmainargs(&argc, &argv, &envp, 0, &startInfo);
  exit(Main(argc, argv));
}
