// SPDX-License-Identifier: MIT
// Scripts run end to end against an environment with the plug-in loaded: each case gives a
// script and the value it must produce, or the exact error message and line it must fail with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/clip.h"
#include "host/environment.h"
#include "host/script/evaluator.h"

namespace velmor::host {
namespace {

// "i:5", "b:true", "s:text" or "c:WxH/frames" for a clip.
std::string Describe(const AVSValue& value) {
  // The letter in front keeps values of different types apart: the integer 5 gives "i:5" and the
  // string "5" gives "s:5".
  switch (value.Type()) {
    case 'i':
      return "i:" + std::to_string(value.AsInt());
    case 'b':
      return value.AsBool() ? "b:true" : "b:false";
    case 's':
      return std::string("s:") + value.AsString();
    // Reads only the clip's description, so no frame is computed: SceneSource() gives
    // "c:320x240/60".
    case 'c': {
      const VideoInfo& vi = value.AsClip()->GetVideoInfo();
      return "c:" + std::to_string(vi.width) + "x" + std::to_string(vi.height) + "/" +
             std::to_string(vi.num_frames);
    }
    // Matches no expected value in the tables, so an unforeseen type fails with its type letter
    // shown.
    default:
      return std::string("?") + value.Type();
  }
}

class ScriptTest : public ::testing::Test {
 protected:
  // Runs before each test on that test's own environment; the scripts need the plug-in for Velmor
  // and MaskedMix.
  void SetUp() override { env.LoadPlugin(VELMOR_PLUGIN_PATH); }
  Environment env;
};

struct ValueCase {
  const char* what;
  const char* script;
  const char* expected;
};

// The smallest integer needs its sign read together with its digits, as 2147483648 alone is out of
// range. Trim's last frame is inclusive: 3 to 5 gives 3 frames, and Trim(3) of 10 frames gives 7.
// A negative last number is a count, cut at the clip's end: from frame 9 only one frame is left.
// Its value -2147483648 cannot be negated in an int, so the count needs care.
const ValueCase kValueCases[] = {
    {"integer", "42", "i:42"},
    {"negative integer", "-7", "i:-7"},
    {"smallest integer", "-2147483648", "i:-2147483648"},
    {"largest integer", "2147483647", "i:2147483647"},
    {"booleans in any case", "TRUE", "b:true"},
    {"string", "\"a # b\"", "s:a # b"},
    {"variable", "x = 3\nx", "i:3"},
    {"variables ignore case", "Size = 16\nSIZE", "i:16"},
    {"comments and blank lines", "# header\n\nx = 5 # five\n  # more\nx\n", "i:5"},
    {"last expression wins, assignments are not results", "1\n2\nx = 3", "i:2"},
    {"defaults", "SceneSource()", "c:320x240/60"},
    {"named arguments", "SceneSource(frames=4, width=16, height=8)", "c:16x8/4"},
    {"positional then named", "SceneSource(16, 8, frames=3)", "c:16x8/3"},
    {"function names ignore case", "sceneSOURCE(WIDTH=32, height=2)", "c:32x2/60"},
    {"bare name calls a function", "scenesource", "c:320x240/60"},
    {"a variable shadows a function", "SceneSource = 9\nSceneSource", "i:9"},
    {"method call", "c = SceneSource(8, 4, frames=2)\nc.Velmor(mode=2, denoise=false)", "c:8x4/2"},
    {"method without parentheses", "SceneSource(8, 4).Velmor", "c:8x4/60"},
    {"method chain", "SceneSource(8, 4).Velmor.Velmor(mode=3).Velmor", "c:8x4/60"},
    {"parenthesised receiver", "(SceneSource(8, 4)).Velmor()", "c:8x4/60"},
    {"plug-in function taking clips",
     "a = SceneSource(8, 4)\nMaskedMix(a, a.Velmor(strength=3), a.Velmor)", "c:8x4/60"},
    {"Trim to the clip's end", "SceneSource(8, 4, frames=10).Trim(3)", "c:8x4/7"},
    {"Trim first to last", "Trim(SceneSource(8, 4, frames=10), 3, 5)", "c:8x4/3"},
    {"Trim by a count", "SceneSource(8, 4, frames=10).Trim(2, -4)", "c:8x4/4"},
    {"Trim past the end stops there", "SceneSource(8, 4, frames=10).Trim(8, 2000000000)",
     "c:8x4/2"},
    {"Trim by a count past the end", "SceneSource(8, 4, frames=10).Trim(9, -2147483648)",
     "c:8x4/1"},
    {"LoadPlugin returns its path", "LoadPlugin(\"" VELMOR_PLUGIN_PATH "\")",
     "s:" VELMOR_PLUGIN_PATH},
};

// The try sits inside the loop, so a script that fails is reported with its line and the rows
// after it still run.
TEST_F(ScriptTest, ScriptsGiveTheirValues) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.what);
    try {
      EXPECT_EQ(Describe(EvaluateScript(env, c.script)), c.expected);
    } catch (const ScriptError& e) {
      ADD_FAILURE() << "line " << e.Line() << ": " << e.what();
    }
  }
}

// The message is compared whole, not as a part, and lines count from 1.
struct ErrorCase {
  const char* what;
  const char* script;
  const char* message;
  int line;
};

const ErrorCase kErrorCases[] = {
    {"too many arguments", "SceneSource(1, 2, \"YUY2\", 4, 5)",
     "SceneSource: too many arguments (it takes 4)", 1},
    {"wrong type", "c = SceneSource()\nc.Velmor(\"fast\")",
     "Velmor: argument 2 (mode) must be an integer, not a string", 2},
    {"unknown named argument", "SceneSource(depth=3)",
     "SceneSource: it has no argument named 'depth'", 1},
    {"named argument twice", "SceneSource(width=8, Width=8)",
     "SceneSource: argument 'width' is given twice", 1},
    {"positional after named", "x = 1\nSceneSource(width=8, 6)",
     "SceneSource: a positional argument cannot follow a named one", 2},
    {"unknown function", "Foo(1)", "there is no function named 'Foo'", 1},
    {"unknown method", "SceneSource().Blur", "there is no function named 'Blur'", 1},
    {"undefined variable", "a = 1\n\nb = c", "there is no variable or function named 'c'", 3},
    {"no result", "x = 1\ny = 2", "the script has no result", 2},
    {"empty script", "", "the script has no result", 1},
    {"only comments", "# nothing here\n", "the script has no result", 1},
    {"unterminated string", "x = 1\ns = \"abc\nx", "unterminated string", 2},
    {"integer overflow", "2147483648", "integer 2147483648 is out of range", 1},
    {"negative integer overflow", "x = -2147483649", "integer -2147483649 is out of range", 1},
    {"plug-in creator error keeps its message, then the value",
     "c = SceneSource()\n\nc.Velmor(mode=7)",
     "Velmor: invalid differencing mode: mode is 7, and the modes are 1 to 6", 3},
    {"the sizes of clips that do not match",
     "a = SceneSource(16, 8)\nMaskedMix(a, SceneSource(18, 8), a.Velmor())",
     "MaskedMix: Incompatible clips: base 16x8 YUY2, overlay 18x8 YUY2, mask 16x8 YUY2", 2},
    {"a mask of RGB32", "SceneSource(16, 8, \"RGB32\").Velmor()",
     "Velmor: sorry RGB32 not yet supported: the clip is 16x8 RGB32; a motion mask needs a YUY2 "
     "clip (VideoSource gives one by default)",
     1},
    {"source error", "RawSource(\"/nonexistent/clip.yuv\", 8, 8, \"YUY2\")",
     "RawSource: cannot open '/nonexistent/clip.yuv': No such file or directory", 1},
    {"missing argument", "RawSource(\"a\", 8)", "RawSource: argument 3 (an integer) is missing", 1},
    {"two statements on a line", "x = 1 y = 2", "expected the end of the line, found 'y'", 1},
    {"missing expression", "x =\n", "expected an expression, found the end of the line", 1},
    {"unclosed call", "SceneSource(8",
     "expected ',' or ')' in the arguments of SceneSource, "
     "found the end of the script",
     1},
    {"minus without a number", "-x", "'-' must be followed by an integer, found 'x'", 1},
    {"stray character", "x = 1 + 2", "unexpected character '+'", 1},
    {"method name missing", "SceneSource().5", "expected a function name after '.', found '5'", 1},
    {"Trim before the clip", "SceneSource(frames=10).Trim(-1)",
     "Trim: the first frame -1 is outside the clip, whose frames are 0 to 9", 1},
    {"Trim after the clip", "SceneSource(frames=10).Trim(10, 12)",
     "Trim: the first frame 10 is outside the clip, whose frames are 0 to 9", 1},
    {"Trim backwards", "SceneSource(frames=10).Trim(5, 4)",
     "Trim: the last frame 4 comes before the first, 5 (0 means the clip's end, a negative "
     "number a count of frames)",
     1},
    {"decimal number", "x = 1\nSceneSource().Velmor(strength=20.5)",
     "'20.5' is a decimal number; values here are whole numbers (20 or 21)", 2},
    {"decimal number whose next whole number is longer", "x = -99.25",
     "'99.25' is a decimal number; values here are whole numbers (99 or 100)", 1},
};

TEST_F(ScriptTest, ErrorsCarryTheirMessageAndLine) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.what);
    try {
      // Reached only without an error; the value is then shown, to tell what the script was taken
      // to mean.
      const AVSValue value = EvaluateScript(env, c.script);
      ADD_FAILURE() << "no error; value " << Describe(value);
    } catch (const ScriptError& e) {
      // Both ways of reading the text must agree; neither puts the line number into it, which
      // Line() gives on its own.
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.Line(), c.line);
    }
  }
}

// Text as an editor on Windows may save it: UTF-16 with its byte-order mark.
std::string Utf16(const std::u16string& text, bool bigEndian) {
  // Starts with the byte-order mark, U+FEFF, in the chosen byte order: FE FF for big-endian, FF FE
  // for little-endian.
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  // Goes by 16-bit units, not characters. The euro sign, 0x20AC, is written AC 20 in little-endian
  // order; a character above U+FFFF is already two units, a surrogate pair, and each unit is
  // written in turn.
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

// Scripts whose bytes matter: encodings, line ends and bytes that no token takes.
struct TextCase {
  const char* what;
  // A std::string and not a const char*, since some scripts hold NUL bytes, at which a C string
  // would end.
  std::string script;
  std::string expected;  // the value, as Describe gives it, or else the error message
  // Zero marks a row that must give a value.
  int line = 0;          // for an error: its line
};

const TextCase kTextCases[] = {
    {"UTF-8 byte-order mark", "\xEF\xBB\xBFx = 3\nx", "i:3"},
    {"CRLF line ends", "x = 3\r\n\r\ny = 4\r\nx\r\n", "i:3"},
    {"CR line ends", "x = 3\r# note\ry = 4\rx\r", "i:3"},
    {"UTF-16 LE", Utf16(u"x = \"\u00e9\u20ac\U0001F600\"\r\nx", false),
     "s:\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"UTF-16 BE, CR line ends", Utf16(u"x = 1\ry = 2\rSceneSource(8, 2)", true), "c:8x2/60"},
    {"lines counted across CR line ends", "x = 1\r\ry = 2\r\nBlur()",
     "there is no function named 'Blur'", 4},
    {"UTF-16 lines counted", Utf16(u"x = 1\r\nBlur()", false), "there is no function named 'Blur'",
     2},
    {"NUL inside a string", std::string("SceneSource(8, 2, \"YUY2\0\")", 27),
     "a string cannot hold a NUL byte", 1},
    {"NUL outside a string", std::string("x = 1\n\0", 7), "unexpected character '\\x00'", 2},
    {"a byte above 0x7F", "x = \xEF", "unexpected character '\\xEF'", 1},
    {"a control byte", "x = \x1B", "unexpected character '\\x1B'", 1},
    {"string cut by a CR", "x = 1\rs = \"abc\rx", "unterminated string", 2},
    {"UTF-16 of an odd length", Utf16(u"x = 1\n2", false) + "2",
     "the script's UTF-16 text ends in half a character", 2},
    {"UTF-16 lone surrogate", Utf16(u"1\n\xD800", false),
     "the script's UTF-16 text holds a lone surrogate", 2},
};

TEST_F(ScriptTest, ScriptTextIsReadWhateverItsEncodingAndLineEnds) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.what);
    try {
      EXPECT_EQ(Describe(EvaluateScript(env, c.script)), c.expected);
      // Says why the row failed when a script that should have been refused gives a value.
      EXPECT_EQ(c.line, 0) << "expected an error";
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.Message(), c.expected);
      // Also fails a row that should have given a value, because its line is 0.
      EXPECT_EQ(e.Line(), c.line);
    }
  }
}

// Nested(2) gives "SceneSource(width=SceneSource(width=8))". Evaluating it would fail on the outer
// width, which is a clip, so only an error from parsing can name the nesting.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "SceneSource(width=";
  text += "8";
  for (int i = 0; i < depth; ++i) text += ")";
  return text;
}

TEST_F(ScriptTest, NestingIsLimitedButMethodChainsAreNot) {
  // Nesting is checked while parsing, before any call, so depth alone decides.
  EXPECT_THROW(
      {
        try {
          EvaluateScript(env, "x = 1\n" + Nested(100000));
        } catch (const ScriptError& e) {
          EXPECT_STREQ(e.what(), "expression nested too deeply (the limit is 256 levels)");
          EXPECT_EQ(e.Line(), 2);
          // Thrown on so that EXPECT_THROW sees it; swallowed here, it would count as no exception
          // at all.
          throw;
        }
      },
      ScriptError);
  // Plain parentheses count as levels just as calls do: 300 are refused, and the 255 below still
  // pass under the limit of 256.
  EXPECT_THROW(EvaluateScript(env, std::string(300, '(') + "1" + std::string(300, ')')),
               ScriptError);
  EXPECT_EQ(Describe(EvaluateScript(env, std::string(255, '(') + "1" + std::string(255, ')'))),
            "i:1");

  // A chain is long but not nested: each call takes the clip before it as its object. The 2000
  // filters keep the source's size and frame count, and building and dropping so deep a graph must
  // work too.
  std::string chain = "SceneSource(8, 2)";
  for (int i = 0; i < 2000; ++i) chain += ".Velmor";
  EXPECT_EQ(Describe(EvaluateScript(env, chain)), "c:8x2/60");
}

TEST_F(ScriptTest, FailedScriptsLeaveNoClipsBehind) {
  // Counts are compared with this one and not with zero, so the test does not depend on what else
  // is alive.
  const int before = LiveClips();
  // The third call fails on its mode after two clips have been made and stored in variables; the
  // exception has to release both.
  EXPECT_THROW(EvaluateScript(env, "a = SceneSource()\nb = a.Velmor\nb.Velmor(mode=0)"),
               ScriptError);
  EXPECT_EQ(LiveClips(), before);
  {
    const AVSValue result = EvaluateScript(env, "a = SceneSource()\nb = a.Velmor\nb");
    // Shows that the counter does move while a result is held; without this, the equal counts
    // around it could pass on a counter stuck at one value.
    EXPECT_GT(LiveClips(), before);
  }
  EXPECT_EQ(LiveClips(), before);
}

TEST_F(ScriptTest, HandsBackItsVariablesAndItsFinalCall) {
  const int before = LiveClips();
  {
    // Holds references to the script's clips, so it is confined to this block, or the count at the
    // end of the test would include them.
    ScriptDetails details;
    const AVSValue result = EvaluateScript(
        env, "Mask = 1\nsource = SceneSource(8, 4)\nmask = source.Velmor\nn = 3\nsource", details);
    const ScriptVariables& variables = details.variables;
    // Three and not four: "Mask" and "mask" are one variable, which keeps its first place in the
    // order and its first spelling.
    ASSERT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables[0].first, "Mask");  // as first written; the last value stands
    EXPECT_EQ(Describe(variables[0].second), "c:8x4/60");
    EXPECT_EQ(variables[1].first, "source");
    // Compares pointers: the variable and the result must be the same clip object, not two that
    // look alike.
    EXPECT_EQ(variables[1].second.AsClip().get(), result.AsClip().get());
    EXPECT_EQ(variables[2].first, "n");
    EXPECT_EQ(Describe(variables[2].second), "i:3");
    EXPECT_EQ(details.finalCall, "");  // the value is a variable's, not a call's
    EXPECT_TRUE(details.finalArguments.empty());
  }
  // The call the value came from: the outermost of the last result statement, arguments
  // evaluated, a method's object first; calls nested in its arguments or in earlier statements
  // do not count.
  struct Case {
    const char* script;
    const char* call;
    std::vector<const char*> arguments;
  };
  // Named arguments are left out of the list: SceneSource(8, 4, frames=3) gives only 8 and 4. The
  // name is spelt as the script has it, hence MASKEDMIX. In a chain the last call counts, with the
  // clip made by the one before as its argument. An assignment after the result does not change
  // the call, and a result read from a variable has none, even when an earlier statement was a
  // call.
  const Case cases[] = {
      {"SceneSource(8, 4, frames=3)", "SceneSource", {"i:8", "i:4"}},
      {"a = SceneSource(8, 4, frames=2)\nVelmor(a, mode=2)", "Velmor", {"c:8x4/2"}},
      {"a = SceneSource(8, 4, frames=2)\nMASKEDMIX(a, SceneSource(8, 4), a.Velmor())",
       "MASKEDMIX",
       {"c:8x4/2", "c:8x4/60", "c:8x4/2"}},
      {"SceneSource(8, 4, frames=5).Velmor(mode=3)", "Velmor", {"c:8x4/5"}},
      {"SceneSource(8, 4, frames=5).Velmor(mode=3).Velmor()", "Velmor", {"c:8x4/5"}},
      {"SceneSource(6, 2)\nx = SceneSource(8, 4).Velmor()", "SceneSource", {"i:6", "i:2"}},
      {"SceneSource(8, 4).Velmor()\nx = 1\nx", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptDetails details;
    // The returned value is dropped; the arguments stay alive in details for the checks below.
    EvaluateScript(env, c.script, details);
    EXPECT_EQ(details.finalCall, c.call);
    std::vector<std::string> arguments;
    for (const AVSValue& value : details.finalArguments) arguments.push_back(Describe(value));
    // The expected texts are turned into std::string first, so that contents are compared and not
    // pointers.
    EXPECT_EQ(arguments, std::vector<std::string>(c.arguments.begin(), c.arguments.end()));
  }
  // The details of each case went out of scope with its pass of the loop, so their clips must be
  // gone.
  EXPECT_EQ(LiveClips(), before);
}

}  // namespace
}  // namespace velmor::host
