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
#include "cli/frame_output.h"
#include "cli/output_file.h"
#include "cli/parallel_render.h"
#include "cli/plugin_search.h"
#include "host/environment.h"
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
  std::fprintf(stderr, "velmor-run: %s\n", message.c_str());
}

std::string ReadScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read script '" + path + "'");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read script '" + path + "'");
  return text;
}

void PrintInfo(const VideoInfo& vi) {
  char buffer[8];
  std::printf("width: %d\nheight: %d\npixel_type: %s\nframes: %d\nfps: %u/%u\n", vi.width,
              vi.height, velmor::host::PixelTypeName(vi.pixel_type, buffer), vi.num_frames,
              vi.fps_numerator, vi.fps_denominator);
  std::fflush(stdout);
}

// One instance of the script's graph in env: the plug-ins loaded, the script evaluated.
PClip BuildGraph(velmor::host::Environment& env, const RunOptions& options,
                 const std::string& script) {
  if (options.plugins.empty()) {
    env.LoadPlugin(velmor::cli::DefaultPluginPath());
  } else {
    for (const std::string& path : options.plugins) env.LoadPlugin(path);
  }
  const AVSValue result = velmor::host::EvaluateScript(env, script);
  if (!result.IsClip()) {
    throw std::runtime_error(std::string("the script's result is ") +
                             velmor::host::TypeName(result.Type()) + ", not a clip");
  }
  return result.AsClip();
}

// Everything that needs the environment; the clip graph is gone before this returns.
void RunScript(velmor::host::Environment& env, const RunOptions& options,
               const std::string& script) {
  const PClip clip = BuildGraph(env, options, script);
  if (options.info) PrintInfo(clip->GetVideoInfo());
  // Each further worker builds the same graph in an environment of its own.
  const velmor::cli::GraphBuilder build = [&](velmor::host::Environment& workerEnv) {
    return BuildGraph(workerEnv, options, script);
  };
  const int threads = velmor::cli::ThreadCount(options);
  if (options.output) {
    velmor::cli::OutputFile file(*options.output);
    velmor::cli::RawFrameSink sink(file);
    velmor::cli::RenderClipParallel(*clip.get(), env, build, threads, &sink);
  } else if (!options.info) {
    velmor::cli::RenderClipParallel(*clip.get(), env, build, threads, nullptr);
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
      Report(error.msg ? error.msg : "unknown error");
      return 1;
    }
  } catch (const velmor::host::ScriptError& error) {
    Report(error.Message() + " (line " + std::to_string(error.Line()) + ")");
    return 1;
  } catch (const std::exception& error) {
    Report(error.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  try {
    options = velmor::cli::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const velmor::cli::UsageError& error) {
    Report(std::string(error.what()) + " (usage: " + velmor::cli::kUsage + ")");
    return 2;
  }
  if (options.help) {
    std::printf("usage: %s\n", velmor::cli::kUsage);
    return 0;
  }
  velmor::cli::InstallCleanupHandlers();
  return Run(options);
}
