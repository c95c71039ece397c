// SPDX-License-Identifier: MIT
#include "host/environment.h"
#include "host/sources/raw_source.h"
#include "host/sources/scene_source.h"
#include "host/sources/stream_source.h"
#include "host/trim.h"

#if VELMOR_WITH_FFMPEG
#include "host/sources/video_source.h"
#endif

namespace velmor::host {
namespace {

// LoadPlugin(path): loads the plug-in into the environment given as user data, and returns the
// path.
AVSValue CreateLoadPlugin(AVSValue args, void* userData, IScriptEnvironment* env) {
  const char* path = args[0].AsString("");
  static_cast<Environment*>(userData)->LoadPlugin(path);
  return AVSValue(env->SaveString(path));
}

#if !VELMOR_WITH_FFMPEG
// VideoSource in a build without FFmpeg: known by name, so a script gets this reason rather than
// "no function named".
AVSValue RefuseVideoSource(AVSValue, void*, IScriptEnvironment* env) {
  env->ThrowError("VideoSource: this build of Velmor has no video support (built without FFmpeg)");
  return AVSValue();  // not reached: ThrowError throws
}
#endif

}  // namespace

void RegisterBuiltins(Environment& env) {
  env.AddFunction("RawSource", kRawSourceParams, CreateRawSource, nullptr);
  env.AddFunction("SceneSource", kSceneSourceParams, CreateSceneSource, nullptr);
  env.AddFunction("LoadPlugin", "s", CreateLoadPlugin, &env);
  env.AddFunction("Trim", kTrimParams, CreateTrim, nullptr);
  env.AddFunction("Y4MSource", kY4MSourceParams, CreateY4MSource, nullptr);
  // A stream is read once, by one reader, whatever the number of workers.
  env.ShareFunction("Y4MSource");
#if VELMOR_WITH_FFMPEG
  RegisterVideoBuiltins(env);
  // One decoder per file for a whole run, however many workers render it.
  env.ShareFunction("VideoSource");
#else
  env.AddFunction("VideoSource", "s[pixel_type]s", RefuseVideoSource, nullptr);
#endif
}

}  // namespace velmor::host
