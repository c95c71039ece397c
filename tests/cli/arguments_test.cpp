// velmor-run's command-line parsing: accepted forms and the one-line reasons for refusals.
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::cli {
namespace {

TEST(ArgumentsTest, AcceptsEveryOptionForm) {
  const RunOptions options = ParseArguments(
      {"--plugin", "a.so", "--plugin=b.so", "--info", "-o", "out.raw", "script.avs"});
  EXPECT_EQ(options.plugins, (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_TRUE(options.info);
  EXPECT_EQ(options.output, "out.raw");
  EXPECT_EQ(options.scriptFile, "script.avs");
  EXPECT_FALSE(options.scriptText);

  const RunOptions inline_ = ParseArguments({"-e", "SceneSource()", "-o", "-"});
  EXPECT_EQ(inline_.scriptText, "SceneSource()");
  EXPECT_EQ(inline_.output, "-");
  EXPECT_TRUE(inline_.plugins.empty());

  EXPECT_EQ(ParseArguments({"--", "-odd-name.avs"}).scriptFile, "-odd-name.avs");
  EXPECT_TRUE(ParseArguments({"--help"}).help);
}

TEST(ArgumentsTest, RefusesWhatCannotRun) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no script given"},
      {{"--info"}, "no script given"},
      {{"a.avs", "b.avs"}, "more than one script file given"},
      {{"-e", "1", "a.avs"}, "give a script file or -e TEXT, not both"},
      {{"a.avs", "--plugin"}, "--plugin needs a value"},
      {{"-o", "x", "-o", "y", "a.avs"}, "-o is given more than once"},
      {{"--threads", "4", "a.avs"}, "unknown option '--threads'"},
      {{"--info", "-o", "-", "a.avs"}, "--info and -o - cannot both write to standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      ParseArguments(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace velmor::cli
