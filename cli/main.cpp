// velmor-run: evaluates a script with the host and writes the resulting clip's frames.
// Exit status: 0 done, 1 a script, input or output error (one line on stderr), 2 a bad command
// line.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/frame_output.h"
#include "cli/output_file.h"
#include "cli/parallel_render.h"
#include "cli/plugin_search.h"
#include "cli/preview_sheet.h"
#include "cli/progress.h"
#include "host/environment.h"
#include "host/platform/native_path.h"
#include "host/script/evaluator.h"
#include "host/signature.h"
#include "host/sources/video_format.h"

namespace {

using velmor::cli::RunOptions;

// One line on stderr, whatever the message holds.
void Report(std::string message) {
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  velmor::cli::WriteErrorLine("velmor-run: " + message);
}

std::string ReadScript(const std::string& path) {
  std::ifstream in(velmor::host::NativePath(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read script '" + path + "'");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read script '" + path + "'");
  return text;
}

// A 32-bit runner holds every worker's graph in one small address space, so an out-of-memory
// at several threads says what would fit.
std::string WithMemoryHint(std::string message, const RunOptions& options) {
  if (sizeof(void*) >= 8) return message;
  const int threads = velmor::cli::ThreadCount(options);
  if (message == "std::bad_alloc") message = "out of memory";
  if (threads < 2 || message.find("out of memory") == std::string::npos) return message;
  return message + " (" + std::to_string(threads) +
         " threads each hold frames of their own in this 32-bit address space: fewer threads, "
         "such as --threads " +
         std::to_string(threads / 2) + ", may fit)";
}

void PrintInfo(const VideoInfo& vi) {
  char buffer[8];
  std::printf("width: %d\nheight: %d\npixel_type: %s\nframes: %d\nfps: %u/%u\n", vi.width,
              vi.height, velmor::host::PixelTypeName(vi.pixel_type, buffer), vi.num_frames,
              vi.fps_numerator, vi.fps_denominator);
  std::fflush(stdout);
}

// The plug-ins loaded into env and the script evaluated there; its result must be a clip.
AVSValue Evaluate(velmor::host::Environment& env, const RunOptions& options,
                  const std::string& script, velmor::host::ScriptDetails& details) {
  if (options.plugins.empty()) {
    env.LoadPlugin(velmor::cli::DefaultPluginPath());
  } else {
    for (const std::string& path : options.plugins) env.LoadPlugin(path);
  }
  const AVSValue result = velmor::host::EvaluateScript(env, script, details);
  if (!result.IsClip()) {
    throw std::runtime_error(std::string("the script's result is ") +
                             velmor::host::TypeName(result.Type()) + ", not a clip");
  }
  return result;
}

// Everything that needs the environment; the clip graph is gone before this returns.
void RunScript(velmor::host::Environment& env, const RunOptions& options,
               const std::string& script) {
  velmor::host::ScriptDetails details;
  const AVSValue result = Evaluate(env, options, script, details);
  const PClip clip = result.AsClip();
  if (options.info) PrintInfo(clip->GetVideoInfo());
  if (options.preview) {
    velmor::cli::WritePreviewSheet(env, velmor::cli::ChoosePreviewClips(result, details),
                                   *options.preview, *options.output);
    return;
  }
  details = {};  // clips the result does not use are released before rendering
  velmor::cli::RenderOptions render;
  if (options.frames) {
    render.first = options.frames->first;
    render.count = options.frames->count;
  }
  render.progress = velmor::cli::StderrIsTerminal();
  // Each further worker evaluates the same script in an environment of its own.
  const velmor::cli::GraphBuilder build = [&](velmor::host::Environment& workerEnv) {
    velmor::host::ScriptDetails unused;
    return Evaluate(workerEnv, options, script, unused).AsClip();
  };
  const int threads = velmor::cli::ThreadCount(options);
  if (options.output) {
    velmor::cli::OutputFile file(*options.output);
    const std::unique_ptr<velmor::cli::FrameSink> sink =
        velmor::cli::OpenFrameSink(file, *options.output);
    velmor::cli::RenderClipParallel(*clip.get(), env, build, threads, sink.get(), render);
  } else if (!options.info) {
    velmor::cli::RenderClipParallel(*clip.get(), env, build, threads, nullptr, render);
  }
}

int Run(const RunOptions& options) {
  try {
    const std::string script =
        options.scriptText ? *options.scriptText : ReadScript(*options.scriptFile);
    velmor::host::EnvironmentOptions settings =
        velmor::host::EnvironmentOptions::FromProcessEnvironment();
    if (options.cpu) settings.cpuCap = *options.cpu;
    velmor::host::Environment env(settings);
    try {
      RunScript(env, options, script);
    } catch (const AvisynthError& error) {
      // The message belongs to env, so it is reported while env lives.
      Report(WithMemoryHint(error.msg ? error.msg : "unknown error", options));
      return 1;
    }
  } catch (const velmor::host::ScriptError& error) {
    Report(error.Message() + " (line " + std::to_string(error.Line()) + ")");
    return 1;
  } catch (const std::exception& error) {
    Report(WithMemoryHint(error.what(), options));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  try {
    options = velmor::cli::ParseArguments(velmor::cli::ProgramArguments(argc, argv));
  } catch (const velmor::cli::UsageError& error) {
    Report(std::string(error.what()) + " (usage: " + velmor::cli::kUsage + ")");
    return 2;
  }
  if (options.help) {
    std::printf("usage: %s\n", velmor::cli::kUsage);
    if (*velmor::cli::kBuildFeatures) std::printf("%s\n", velmor::cli::kBuildFeatures);
    return 0;
  }
  velmor::cli::InstallCleanupHandlers();
  return Run(options);
}
