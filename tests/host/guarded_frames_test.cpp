// SPDX-License-Identifier: MIT
// Guarded frames: the canary around every frame is checked after each frame a filter serves,
// and in flush mode a read past the last row faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "host/environment.h"
#include "host/plugin_loader.h"
#include "tests/support/fake_clips.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace velmor::host {
namespace {

using test::MakeVideoInfo;
using test::PatternSource;
using test::ScriptedFilter;

// YUY2, 6 x 5 pixels: rows of 12 bytes, well short of any pitch.
const VideoInfo kClip = MakeVideoInfo(6, 5, VideoInfo::YUY2);

// Starts from the read pointer and casts away const because GetWritePtr gives null for a shared
// frame, and some cases must damage one. The row number is not checked: y equal to the height
// addresses the row just below the frame, which the tests use on purpose.
unsigned char* Row(const PVideoFrame& frame, int y) {
  return const_cast<unsigned char*>(frame->GetReadPtr()) +
         static_cast<std::ptrdiff_t>(y) * frame->GetPitch();
}

// Frames a filter keeps between requests, released before its environment.
struct Held {
  PVideoFrame frame;
};

// The last two texts are fragments looked for in the error message, one for which frame was
// damaged and one for the place.
struct CanaryCase {
  const char* name;
  // Makes the frame to return; may damage it, or the input it holds in held.
  PVideoFrame (*body)(int n, IScriptEnvironment* env, const PClip& child, const VideoInfo& vi,
                      Held& held);
  const char* whose;  // null: nothing is damaged
  const char* where;
};

// Writes each byte of each row and none of the padding, the most a correct filter may touch. The
// damage cases start from it, so their one extra write is the only fault in the frame.
PVideoFrame FillAll(IScriptEnvironment* env, const VideoInfo& vi) {
  PVideoFrame out = env->NewVideoFrame(vi);
  for (int y = 0; y < out->GetHeight(); ++y) {
    for (int x = 0; x < out->GetRowSize(); ++x) out->GetWritePtr()[y * out->GetPitch() + x] = 0xFF;
  }
  return out;
}

// Rows are 12 bytes, so byte 12 is the first one of padding and is reported as 1 byte past the
// end. Cases marked null must pass; they show that filling whole rows does not trip the check.
const CanaryCase kCanaryCases[] = {
    {"EveryRowByteWritten",
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo& vi, Held&) {
       return FillAll(env, vi);
     },
     nullptr, nullptr},
    {"OneBytePastARow",
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo& vi, Held&) {
       PVideoFrame out = FillAll(env, vi);
       Row(out, 1)[vi.RowSize()] = 0;
       return out;
     },
     "the frame it returned", "in the padding of row 1, 1 byte past its end"},
    {"WordStoreOverTheRowEnd",
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo& vi, Held&) {
       PVideoFrame out = FillAll(env, vi);
       const uint32_t word = 0xFFFFFFFFu;
       // Four bytes from index 10 cover 10 to 13: two belong to the row and two do not. The report
       // names the first damaged one, index 12.
       std::memcpy(Row(out, 4) + vi.RowSize() - 2, &word, sizeof word);
       return out;
     },
     "the frame it returned", "in the padding of row 4, 1 byte past its end"},
    {"OneByteBeforeTheFirstRow",
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo& vi, Held&) {
       PVideoFrame out = FillAll(env, vi);
       Row(out, 0)[-1] = 0;
       return out;
     },
     "the frame it returned", "1 byte before the first row"},
    {"BelowTheLastRow",
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo& vi, Held&) {
       PVideoFrame out = FillAll(env, vi);
       // Row 5 of a 5-row frame does not exist, so this lands under the last row; the message
       // gives no distance for it.
       Row(out, vi.height)[3] = 0;
       return out;
     },
     "the frame it returned", "below the frame"},
    {"InputFrameItHolds",
     [](int n, IScriptEnvironment* env, const PClip& child, const VideoInfo& vi, Held& held) {
       held.frame = child->GetFrame(n, env);
       // The exclusive or changes the byte whatever it held. Index 17 is the sixth byte past a
       // 12-byte row, and the frame stays in held so that it is still in use when the check runs.
       Row(held.frame, 2)[vi.RowSize() + 5] ^= 0x55;
       return FillAll(env, vi);
     },
     "another frame in use", "in the padding of row 2, 6 bytes past its end"},
    {"InputFrameItReleased",
     [](int n, IScriptEnvironment* env, const PClip& child, const VideoInfo& vi, Held&) {
       unsigned char* stale = nullptr;
       {
         PVideoFrame in = child->GetFrame(n, env);
         stale = Row(in, 0);
       }
       // The handle is gone but the pool still owns the buffer, so the write lands in a released
       // frame's canary, which has to be checked as well.
       stale[-2] = 0;
       return FillAll(env, vi);
     },
     "a released frame", "2 bytes before the first row"},
};

class CanaryTest : public ::testing::TestWithParam<CanaryCase> {};

TEST_P(CanaryTest, DamageIsAnErrorNamingTheFilterAndFrame) {
  const CanaryCase& c = GetParam();
  // The canary has to work wherever the frame starts, so each case runs with no shift and with two
  // different ones.
  for (int offset : {0, 8, 40}) {
    SCOPED_TRACE("frame offset " + std::to_string(offset));
    EnvironmentOptions options;
    options.poison = true;
    options.guard = GuardMode::kCanary;
    options.frameOffset = offset;
    Environment env(options);
    // Declared after the environment so that a kept frame is released before it, and before the
    // filter, whose lambda refers to it.
    Held held;
    const auto body = c.body;
    PClip filter(new FilterClip(
        "BadFilter",
        PClip(new ScriptedFilter(
            kClip, PClip(new PatternSource(kClip)),
            [body, &held](int n, IScriptEnvironment* e, const PClip& child, const VideoInfo& vi) {
              return body(n, e, child, vi, held);
            })),
        nullptr));
    if (!c.whose) {
      EXPECT_TRUE(filter->GetFrame(3, &env));
      continue;
    }
    try {
      filter->GetFrame(3, &env);
      ADD_FAILURE() << "the damage went unnoticed";
    } catch (const AvisynthError& error) {
      const std::string message = error.msg;
      // A result of 0 means the message begins with this text, so the filter's name and the frame
      // number come first.
      EXPECT_EQ(message.rfind("BadFilter: frame 3: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.whose), std::string::npos) << message;
      EXPECT_NE(message.find(c.where), std::string::npos) << message;
    }
    // Reported once: the canary is laid again, so a correct filter's next frame passes.
    PClip good(new FilterClip(
        "GoodFilter",
        PClip(new ScriptedFilter(kClip, PClip(),
                                 [](int, IScriptEnvironment* e, const PClip&, const VideoInfo& vi) {
                                   return FillAll(e, vi);
                                 })),
        nullptr));
    // In the held-input case the damaged frame is still in use here, so this passes only if
    // reporting the damage also repaired its canary.
    EXPECT_TRUE(good->GetFrame(4, &env));
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CanaryTest, ::testing::ValuesIn(kCanaryCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The layout each mode promises, for a few row sizes around the alignment unit.
TEST(GuardedFrameGeometry, EachModeLaysRowsAsPromised) {
  struct Mode {
    GuardMode guard;
    int offset;
  };
  for (Mode mode : {Mode{GuardMode::kOff, 0}, Mode{GuardMode::kOff, 8}, Mode{GuardMode::kCanary, 0},
                    Mode{GuardMode::kCanary, 24}, Mode{GuardMode::kFlush, 0}}) {
    // A new pool for each mode, with the guard set before the first frame is asked for.
    FramePool pool;
    pool.SetGuard(mode.guard, mode.offset);
    // 63, 64 and 65 sit on both sides of a 64-byte boundary, and 0 tests frames with no bytes at
    // all.
    for (int rowSize : {0, 2, 12, 63, 64, 65, 130}) {
      for (int height : {0, 1, 3}) {
        SCOPED_TRACE(std::string(GuardModeName(mode.guard)) + " offset " +
                     std::to_string(mode.offset) + ": " + std::to_string(rowSize) + "x" +
                     std::to_string(height));
        PVideoFrame frame = pool.NewFrame(rowSize, height);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->GetRowSize(), rowSize);
        EXPECT_EQ(frame->GetHeight(), height);
        const auto start = reinterpret_cast<std::uintptr_t>(frame->GetReadPtr());
        if (mode.guard == GuardMode::kFlush) {
          // No padding is left between rows, so the last row ends exactly where the frame does.
          EXPECT_EQ(frame->GetPitch(), rowSize);
#if !defined(_WIN32)
          const auto end =
              start + static_cast<std::uintptr_t>(rowSize) * static_cast<std::uintptr_t>(height);
          // The frame's end falls on a page boundary, so the very next byte belongs to another
          // page. An empty frame has its start there too.
          EXPECT_EQ(end % static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
#endif
        } else {
          EXPECT_EQ(start % kFrameAlignment, static_cast<std::uintptr_t>(mode.offset));
          EXPECT_EQ(frame->GetPitch() % kFrameAlignment, 0);
          EXPECT_GE(frame->GetPitch(), rowSize);
          if (mode.guard == GuardMode::kCanary) {
            // Strictly greater, because a row that already fills its alignment unit still needs
            // padding to hold a canary: with units of 64, a 64-byte row needs a pitch of at least
            // 128.
            EXPECT_GT(frame->GetPitch(), rowSize);
          }
        }
        // A new frame must count as undamaged in every mode listed, or correct filters would be
        // reported.
        EXPECT_FALSE(pool.FindDamagedGuard());
      }
    }
  }
}

TEST(GuardedFrameGeometry, RejectsAnIllegalStartOffset) {
  FramePool pool;
  // A negative offset, two that are not multiples of 8, and 64; the offsets used elsewhere here,
  // such as 8, 24 and 40, are accepted.
  for (int offset : {-8, 3, 12, 64}) {
    EXPECT_THROW(pool.SetGuard(GuardMode::kCanary, offset), std::invalid_argument) << offset;
  }
}

#if !defined(_WIN32)

// Runs a filter that touches one byte relative to the end of its input's last row, in a flush
// guarded environment.
void TouchPastTheLastRow(int delta, bool write) {
  EnvironmentOptions options;
  options.guard = GuardMode::kFlush;
  Environment env(options);
  PClip filter(new FilterClip(
      "Overreader",
      PClip(new ScriptedFilter(
          kClip, PClip(new PatternSource(kClip)),
          [delta, write](int n, IScriptEnvironment* e, const PClip& child, const VideoInfo& vi) {
            PVideoFrame in = child->GetFrame(n, e);
            // One past the last byte of the picture: a delta of -1 is the last byte itself and 0
            // the first one outside.
            unsigned char* end = Row(in, vi.height - 1) + vi.RowSize();
            // Volatile makes the compiler perform the access even though the value read is thrown
            // away.
            volatile unsigned char* target = end + delta;
            if (write) {
              *target = 1;
            } else {
              const unsigned char value = *target;
              (void)value;
            }
            return FillAll(e, vi);
          })),
      nullptr));
  PVideoFrame frame = filter->GetFrame(1, &env);
  // Runs in the child process of a death test and ends it with a status the parent can check;
  // getting here means the access did not fault.
  std::exit(frame ? 0 : 1);
}

struct FlushCase {
  const char* name;
  int delta;  // from the end of the last row
  bool write;
  bool faults;
};

class FlushDeathTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushDeathTest, TouchingPastTheLastRowFaults) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // plain fork, which is unreliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FlushCase& c = GetParam();
  if (c.faults) {
    EXPECT_DEATH(TouchPastTheLastRow(c.delta, c.write), "");
  } else {
    // The harmless access must finish with status 0, which shows that the deaths in the other
    // cases come from the access and not from the setup.
    EXPECT_EXIT(TouchPastTheLastRow(c.delta, c.write), ::testing::ExitedWithCode(0), "");
  }
}

// Each case touches a single byte: a delta of 7 is the eighth byte past the end, where a word read
// starting at the end would finish.
const FlushCase kFlushCases[] = {
    {"ReadOfTheLastByte", -1, false, false},
    {"ReadOneBytePast", 0, false, true},
    {"WriteOneBytePast", 0, true, true},
    {"ReadAWordPast", 7, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlushDeathTest, ::testing::ValuesIn(kFlushCases),
                         [](const auto& param) { return std::string(param.param.name); });

#endif

}  // namespace
}  // namespace velmor::host
