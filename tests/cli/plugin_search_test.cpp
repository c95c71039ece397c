// SPDX-License-Identifier: MIT
// Where velmor-run finds its plug-in without --plugin: VELMOR_PLUGIN, else places relative to
// the runner itself, so an installed tree moved anywhere still works. Each case copies the built
// runner (and maybe the plug-in) into a layout of its own and runs it there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

const std::string kScript = "SceneSource(16, 8, \"YUY2\", 2).Velmor(mode=1)";

struct Layout {
  const char* name;
  const char* runner;  // where the runner goes, under the case's folder
  const char* plugin;  // where Velmor.so goes; empty: nowhere
  const char* env;     // VELMOR_PLUGIN, relative to the case's folder; null: unset
  int code;
  const char* message;  // what stderr says, with @ for the case's folder; empty: nothing
};

std::string Replace(std::string text, const std::string& root) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, root);
    at += root.size();
  }
  return text;
}

void CopyInto(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
}

TEST(PluginSearch, FindsThePluginRelativeToTheRunnerOrWhereVelmorPluginSays) {
  const Layout layouts[] = {
      {"installed", "usr/bin/velmor-run", "usr/lib/velmor/Velmor.so", nullptr, 0, ""},
      {"beside", "opt/velmor-run", "opt/Velmor.so", nullptr, 0, ""},
      {"build tree", "b/cli/velmor-run", "b/plugin/Velmor.so", nullptr, 0, ""},
      {"environment", "bin/velmor-run", "elsewhere/Velmor.so", "elsewhere/Velmor.so", 0, ""},
      {"environment over beside", "bin/velmor-run", "bin/Velmor.so", "bin/none.so", 1,
       "velmor-run: cannot find the Velmor plug-in: VELMOR_PLUGIN names '@/bin/none.so', which "
       "is not a file\n"},
      {"environment names a folder", "bin/velmor-run", "bin/Velmor.so", "bin", 1,
       "velmor-run: cannot find the Velmor plug-in: VELMOR_PLUGIN names '@/bin', which is not a "
       "file\n"},
      {"nowhere", "bin/velmor-run", "", nullptr, 1,
       "velmor-run: cannot find the Velmor plug-in (looked for @/bin/Velmor.so, "
       "@/lib/velmor/Velmor.so, @/plugin/Velmor.so); set VELMOR_PLUGIN to its path or give one "
       "with --plugin\n"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const fs::path root = fs::canonical(dir.Path());
    const fs::path runner = root / layout.runner;
    CopyInto(VELMOR_RUN_PATH, runner);
    if (*layout.plugin) CopyInto(VELMOR_PLUGIN_PATH, root / layout.plugin);
    ProcessSetup setup;
    setup.env.push_back("VELMOR_PLUGIN=");
    if (layout.env) setup.env.back() += (root / layout.env).string();
    const std::string output = (root / "out.yuy2").string();
    const ProcessResult result = RunProcess({runner.string(), "-e", kScript, "-o", output}, setup);
    EXPECT_EQ(result.exitCode, layout.code);
    EXPECT_EQ(result.err, Replace(layout.message, root.string()));
    EXPECT_EQ(fs::exists(output), layout.code == 0);
    if (layout.code == 0) {
      EXPECT_EQ(fs::file_size(output), 2u * 16 * 8 * 2);
    }
  }
}

TEST(PluginSearch, VersionNamesTheVersionAndWhatTheBuildHolds) {
  const ProcessResult result = RunProcess({VELMOR_RUN_PATH, "--version"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[0], "velmor-run " VELMOR_VERSION);
#if VELMOR_WITH_FFMPEG
  EXPECT_EQ(lines[1].rfind("FFmpeg: yes, ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("(libavformat "), std::string::npos) << lines[1];
#else
  EXPECT_EQ(lines[1].rfind("FFmpeg: no", 0), 0u) << lines[1];
#endif
  // The scalar level is in every build and runs on every CPU.
  EXPECT_EQ(lines[2].rfind("CPU levels built: c", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("CPU levels this CPU runs: c", 0), 0u) << lines[3];
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace velmor::testing
