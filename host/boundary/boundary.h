// SPDX-License-Identifier: MIT
// The plain C interface between the 32-bit Windows runner (built with MinGW, in GCC's C++ ABI)
// and velmor-boundary.dll, the layer that meets plug-ins in the C++ ABI of Visual C++ hosts
// (built in MSVC mode). Everything a plug-in calls or is called by is in that layer; the runner
// reaches it only through these functions, and the layer reaches the runner only through the
// BoundaryHostCalls table. Only pointers, integers and the plug-in header's plain classes
// (VideoInfo, and PVideoFrame slots, which are one pointer in both ABIs) pass, and no exception
// crosses: every function catches what its side raised and returns it as a message.
//
// Messages: a function that can fail returns null on success or the error's text, which stays
// valid until the environment it was raised in is destroyed.
#pragma once

#include "plugin/avisynth.h"

#if defined(VELMOR_BUILDING_BOUNDARY)
#define BOUNDARY_API __declspec(dllexport)
#else
#define BOUNDARY_API __declspec(dllimport)
#endif

extern "C" {

// The runner's side, opaque to the layer: an environment (IScriptEnvironment of the runner's
// ABI) and a handle to one of its clips.
struct BoundaryHostEnv;
struct BoundaryHostClip;
// The layer's side, opaque to the runner: the environment plug-ins see, and a handle to a clip a
// plug-in made (one reference).
struct BoundaryEnv;
struct BoundaryPluginClip;

// A script value crossing in either direction: type 'c' (clip), 'b', 'i', 's' or 'v' (undefined).
struct BoundaryValue {
  int type;
  int integer;         // 'i', and 'b' as 0 or 1
  const char* string;  // 's'
  void* clip;          // 'c': a BoundaryHostClip* into a creator, a BoundaryPluginClip* out of it
};

// What the layer asks of the runner. `host` is the environment of the call in progress. None of
// these may throw.
struct BoundaryHostCalls {
  long (*cpuFlags)(BoundaryHostEnv* host) noexcept;
  const char* (*saveString)(BoundaryHostEnv* host, const char* s, int length,
                            char** saved) noexcept;
  // creator and userData are the plug-in's; the runner hands them back to
  // boundary_call_creator.
  const char* (*addFunction)(BoundaryHostEnv* host, const char* name, const char* params,
                             void* creator, void* userData) noexcept;
  int (*functionExists)(BoundaryHostEnv* host, const char* name) noexcept;
  const char* (*newVideoFrame)(BoundaryHostEnv* host, const VideoInfo* vi, int align,
                               PVideoFrame* frame) noexcept;
  const char* (*makeWritable)(BoundaryHostEnv* host, PVideoFrame* frame, int* copied) noexcept;

  // A host clip: one reference per handle.
  BoundaryHostClip* (*clipCopy)(BoundaryHostClip* clip) noexcept;
  void (*clipRelease)(BoundaryHostClip* clip) noexcept;
  int (*clipVersion)(BoundaryHostClip* clip) noexcept;
  void (*clipVideoInfo)(BoundaryHostClip* clip, VideoInfo* vi) noexcept;
  const char* (*clipGetFrame)(BoundaryHostEnv* host, BoundaryHostClip* clip, int n,
                              PVideoFrame* frame) noexcept;
  int (*clipGetParity)(BoundaryHostClip* clip, int n) noexcept;
  const char* (*clipGetAudio)(BoundaryHostEnv* host, BoundaryHostClip* clip, void* buf, int start,
                              int count) noexcept;
};

// One environment for plug-ins per loaded plug-in library, forwarding to the runner through
// calls (which must outlive it). Null when out of memory.
BOUNDARY_API BoundaryEnv* boundary_env_new(const BoundaryHostCalls* calls) noexcept;
BOUNDARY_API void boundary_env_delete(BoundaryEnv* env) noexcept;

// Runs a plug-in's entry point (an AvisynthPluginInitFunc of the MSVC ABI). result gets its
// return value.
BOUNDARY_API const char* boundary_call_entry(BoundaryEnv* env, BoundaryHostEnv* host, void* entry,
                                             const char** result) noexcept;

// Calls a creator registered through addFunction with count arguments; result gets its value
// (a clip as a new BoundaryPluginClip*).
BOUNDARY_API const char* boundary_call_creator(BoundaryEnv* env, BoundaryHostEnv* host,
                                               void* creator, void* userData,
                                               const BoundaryValue* args, int count,
                                               BoundaryValue* result) noexcept;

// A plug-in's clip. The env given is the one of the library that made it.
BOUNDARY_API void boundary_clip_release(BoundaryPluginClip* clip) noexcept;
BOUNDARY_API int boundary_clip_version(BoundaryPluginClip* clip) noexcept;
BOUNDARY_API void boundary_clip_video_info(BoundaryPluginClip* clip, VideoInfo* vi) noexcept;
BOUNDARY_API const char* boundary_clip_get_frame(BoundaryEnv* env, BoundaryHostEnv* host,
                                                 BoundaryPluginClip* clip, int n,
                                                 PVideoFrame* frame) noexcept;
BOUNDARY_API int boundary_clip_get_parity(BoundaryPluginClip* clip, int n) noexcept;
BOUNDARY_API const char* boundary_clip_get_audio(BoundaryEnv* env, BoundaryHostEnv* host,
                                                 BoundaryPluginClip* clip, void* buf, int start,
                                                 int count) noexcept;

}  // extern "C"
