// SPDX-License-Identifier: MIT
// The frame server's plug-in interface, version 1.
//
// This header is the whole contract between a host and a plug-in. The two may be built apart
// (different compilers, different runtimes), so only plain types cross it: pointers, integers,
// and the classes below, whose layouts and virtual-call orders are fixed here. Reference counts
// are plain integers: a host calls a filter graph from one thread.
//
// The virtual calls, the destructors' vtable slots, the creators' by-value AVSValue and the
// exceptions ThrowError raises follow the platform's C++ ABI, which host and plug-in must share:
// GCC's and clang's (Itanium) on Linux; on 32-bit Windows that of Visual C++, whose hosts load
// the plug-ins there, so build with Visual C++ or with clang in MSVC mode (clang-cl, or
// clang --target=i686-pc-windows-msvc). MinGW's GCC speaks another ABI on Windows.
#pragma once

#include <cstddef>

#if defined(_WIN32) && !defined(_WIN64)
#define AVS_STDCALL __stdcall
#else
#define AVS_STDCALL
#endif

#if defined(_WIN32)
#define AVS_EXPORT __declspec(dllexport)
#else
#define AVS_EXPORT __attribute__((visibility("default")))
#endif

enum { AVISYNTH_INTERFACE_VERSION = 1 };

class AVSValue;
class IScriptEnvironment;
class IClip;
class VideoFrame;
class VideoFrameBuffer;

// Frames and buffers are made, pooled and recycled by the host only.
class HostFrameAccess;

struct VideoInfo {
  int width, height;
  unsigned fps_numerator, fps_denominator;
  int num_frames;

  enum PixelType : unsigned char {
    UNKNOWN = 0,
    BGR = 0x10,
    YUV = 0x20,
    BGR24 = 0x13,
    BGR32 = 0x14,  // RGB32: B G R A
    YUY2 = 0x22,   // Y0 U Y1 V per pair of pixels
  };
  unsigned char pixel_type;
  bool field_based;

  int audio_samples_per_second;  // 0 means no audio
  int num_audio_samples;
  bool stereo, sixteen_bit;

  bool HasVideo() const { return pixel_type != UNKNOWN; }
  bool HasAudio() const { return audio_samples_per_second != 0; }
  bool IsRGB() const { return (pixel_type & BGR) != 0; }
  bool IsRGB24() const { return pixel_type == BGR24; }
  bool IsRGB32() const { return pixel_type == BGR32; }
  bool IsYUY2() const { return pixel_type == YUY2; }
  int BytesPerPixel() const { return pixel_type & 7; }
  int RowSize() const { return width * BytesPerPixel(); }
  bool IsFieldBased() const { return field_based; }
};

// The memory behind one or more frames. The host owns it; a frame holds one reference.
class VideoFrameBuffer {
  unsigned char* data;
  int data_size;
  int refcount;

  friend class VideoFrame;
  friend class HostFrameAccess;

  VideoFrameBuffer() : data(nullptr), data_size(0), refcount(0) {}

 public:
  const unsigned char* GetReadPtr() const { return data; }
  unsigned char* GetWritePtr() { return data; }
  int GetDataSize() const { return data_size; }
  int GetRefcount() const { return refcount; }
};

// A view of a buffer: an offset, a pitch, a row size and a height.
class VideoFrame {
  int refcount;
  VideoFrameBuffer* vfb;
  int offset, pitch, row_size, height;

  friend class PVideoFrame;
  friend class HostFrameAccess;

  VideoFrame() : refcount(0), vfb(nullptr), offset(0), pitch(0), row_size(0), height(0) {}
  void AddRef() { ++refcount; }
  void Release() {
    // The frame's last reference also drops the frame's hold on its buffer.
    if (refcount == 1) --vfb->refcount;
    --refcount;
  }

 public:
  int GetPitch() const { return pitch; }
  int GetRowSize() const { return row_size; }
  int GetHeight() const { return height; }
  const unsigned char* GetReadPtr() const { return vfb->GetReadPtr() + offset; }
  // Only a frame held once, over a buffer held once, may be written.
  bool IsWritable() const { return refcount == 1 && vfb->refcount == 1; }
  unsigned char* GetWritePtr() const {
    return IsWritable() ? vfb->GetWritePtr() + offset : nullptr;
  }
  int GetRefcount() const { return refcount; }
  const VideoFrameBuffer* GetFrameBuffer() const { return vfb; }
};

// A counted handle to a frame. Assignment takes the new reference before dropping the old.
class PVideoFrame {
  VideoFrame* p;

 public:
  PVideoFrame() : p(nullptr) {}
  PVideoFrame(VideoFrame* frame) : p(frame) {
    if (p) p->AddRef();
  }
  PVideoFrame(const PVideoFrame& other) : p(other.p) {
    if (p) p->AddRef();
  }
  ~PVideoFrame() {
    if (p) p->Release();
  }
  PVideoFrame& operator=(const PVideoFrame& other) {
    VideoFrame* old = p;
    p = other.p;
    if (p) p->AddRef();
    if (old) old->Release();
    return *this;
  }
  PVideoFrame& operator=(VideoFrame* frame) { return *this = PVideoFrame(frame); }
  VideoFrame* operator->() const { return p; }
  VideoFrame* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A clip: the reference count and the virtual operations, in this order.
class IClip {
  int refcnt;
  friend class PClip;
  friend class AVSValue;

  void AddRef() { ++refcnt; }
  void Release() {
    if (--refcnt == 0) delete this;
  }

 public:
  IClip() : refcnt(0) {}
  IClip(const IClip&) = delete;
  IClip& operator=(const IClip&) = delete;

  virtual int AVS_STDCALL GetVersion() { return AVISYNTH_INTERFACE_VERSION; }
  virtual PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) = 0;
  virtual bool AVS_STDCALL GetParity(int n) = 0;
  virtual void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment* env) = 0;
  virtual const VideoInfo& AVS_STDCALL GetVideoInfo() = 0;
  virtual ~IClip() {}

  int GetRefcount() const { return refcnt; }
};

// A counted handle to a clip; the clip is destroyed with its last handle.
class PClip {
  IClip* p;

 public:
  PClip() : p(nullptr) {}
  PClip(IClip* clip) : p(clip) {
    if (p) p->AddRef();
  }
  PClip(const PClip& other) : p(other.p) {
    if (p) p->AddRef();
  }
  ~PClip() {
    if (p) p->Release();
  }
  PClip& operator=(const PClip& other) {
    IClip* old = p;
    p = other.p;
    if (p) p->AddRef();
    if (old) old->Release();
    return *this;
  }
  PClip& operator=(IClip* clip) { return *this = PClip(clip); }
  IClip* operator->() const { return p; }
  IClip* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A script value: a type code, an array size and the value itself. Type codes: 'c' clip,
// 'b' boolean, 'i' integer, 's' string, 'a' array, 'v' undefined. A clip value holds one
// reference to its clip; strings and array elements are owned by whoever made the value.
class AVSValue {
 public:
  AVSValue() : type('v'), array_size(0), integer(0) {}
  AVSValue(IClip* c) : type('c'), array_size(0), clip(c) {
    if (clip) clip->AddRef();
  }
  AVSValue(const PClip& c) : AVSValue(c.get()) {}
  AVSValue(bool b) : type('b'), array_size(0), integer(0) { boolean = b; }
  AVSValue(int i) : type('i'), array_size(0), integer(i) {}
  AVSValue(const char* s) : type('s'), array_size(0), string(s) {}
  AVSValue(const AVSValue* a, int size)
      : type('a'), array_size(static_cast<short>(size)), array(a) {}
  AVSValue(const AVSValue& other) : type(other.type), array_size(other.array_size) {
    CopyPayload(other);
    if (IsClip() && clip) clip->AddRef();
  }
  ~AVSValue() {
    if (IsClip() && clip) clip->Release();
  }
  AVSValue& operator=(const AVSValue& other) {
    if (other.IsClip() && other.clip) other.clip->AddRef();
    if (IsClip() && clip) clip->Release();
    type = other.type;
    array_size = other.array_size;
    CopyPayload(other);
    return *this;
  }

  bool Defined() const { return type != 'v'; }
  bool IsClip() const { return type == 'c'; }
  bool IsBool() const { return type == 'b'; }
  bool IsInt() const { return type == 'i'; }
  bool IsString() const { return type == 's'; }
  bool IsArray() const { return type == 'a'; }
  char Type() const { return static_cast<char>(type); }

  PClip AsClip() const { return IsClip() ? PClip(clip) : PClip(); }
  bool AsBool(bool def) const { return IsBool() ? boolean : def; }
  int AsInt(int def) const { return IsInt() ? integer : def; }
  const char* AsString(const char* def) const { return IsString() ? string : def; }
  bool AsBool() const { return AsBool(false); }
  int AsInt() const { return AsInt(0); }
  const char* AsString() const { return AsString(nullptr); }

  int ArraySize() const { return IsArray() ? array_size : 1; }
  const AVSValue& operator[](int index) const { return IsArray() ? array[index] : *this; }

 private:
  void CopyPayload(const AVSValue& other) {
    switch (other.type) {
      case 'c':
        clip = other.clip;
        break;
      case 'b':
        integer = 0;
        boolean = other.boolean;
        break;
      case 's':
        string = other.string;
        break;
      case 'a':
        array = other.array;
        break;
      default:
        integer = other.integer;
        break;
    }
  }

  short type;
  short array_size;
  union {
    IClip* clip;
    bool boolean;
    int integer;
    const char* string;
    const AVSValue* array;
  };
};

// What ThrowError raises. The message is owned by the environment that raised it.
class AvisynthError {
 public:
  explicit AvisynthError(const char* message) : msg(message) {}
  const char* const msg;
};

// The pass-through filter: every operation goes to the child; filters override what they change.
class GenericVideoFilter : public IClip {
 protected:
  PClip child;
  VideoInfo vi;

 public:
  explicit GenericVideoFilter(const PClip& clip) : child(clip) { vi = child->GetVideoInfo(); }
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    return child->GetFrame(n, env);
  }
  bool AVS_STDCALL GetParity(int n) override { return child->GetParity(n); }
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment* env) override {
    child->GetAudio(buf, start, count, env);
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi; }
};

typedef AVSValue (*ApplyFunc)(AVSValue args, void* user_data, IScriptEnvironment* env);

// CPU features a host reports, already capped by whatever limit the user set.
enum {
  CPUF_SSE2 = 0x0001,
  CPUF_SSSE3 = 0x0002,
  CPUF_SSE4_1 = 0x0004,
  CPUF_AVX2 = 0x0008,
  CPUF_NEON = 0x0010,  // AArch64 Advanced SIMD
};

class IScriptEnvironment {
 public:
  virtual ~IScriptEnvironment() {}

  virtual long AVS_STDCALL GetCPUFlags() = 0;
  // Copies a string into storage the environment keeps until it is destroyed.
  virtual char* AVS_STDCALL SaveString(const char* s, int length = -1) = 0;
  // Raises a script error; never returns. The message is a printf format.
  [[noreturn]] virtual void ThrowError(const char* fmt, ...) = 0;
  // Registers a script function. params: one letter per argument (c clip, i integer,
  // b boolean, s string), optional arguments named in brackets before their letter.
  virtual void AVS_STDCALL AddFunction(const char* name, const char* params, ApplyFunc apply,
                                       void* user_data) = 0;
  virtual bool AVS_STDCALL FunctionExists(const char* name) = 0;

  // A new frame of vi's format and size, held by no other handle.
  virtual PVideoFrame AVS_STDCALL NewVideoFrame(const VideoInfo& vi, int align = 8) = 0;
  // Makes *pvf the only handle to a frame of the same content; true when it had to copy.
  virtual bool AVS_STDCALL MakeWritable(PVideoFrame* pvf) = 0;
};

// A plug-in exports this under the name AvisynthPluginInit (on 32-bit Windows, with the
// stdcall decoration: _AvisynthPluginInit@4). It registers the plug-in's functions.
typedef const char*(AVS_STDCALL* AvisynthPluginInitFunc)(IScriptEnvironment* env);
