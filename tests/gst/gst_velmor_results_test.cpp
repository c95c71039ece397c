// SPDX-License-Identifier: MIT
// What velmor tells about each mask: the "velmor" element message and the meta with the marked
// share and box as MaskedMix reads the mask, the motion begin and end messages, the GRAY8 mask
// with the YUY2 mask's marks, and a frame dropped by QoS still compared with the next.
#include <gst/check/gstharness.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gst/motion_meta.h"
#include "tests/gst/gst_support.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// Feeds small hand-made YUY2 frames, and later whole clips, through the velmor element and checks
// what it reports on the bus, on its buffers and in its mask bytes. The harness tests push one
// buffer and pull its mask before the next, and those that read messages give the element a bus of
// their own. Two tests build real pipelines instead and read the bus until the stream ends. The
// last one holds the element's counts and events against the report velmor-run writes for the same
// clip. Buffers and messages taken out belong to the test, which has to unref them.
constexpr int kWidth = 16;
constexpr int kHeight = 4;
// YUY2 takes two bytes a pixel: 16 * 2 * 4 = 128 bytes, with no row padding at this width.
constexpr std::size_t kFrameSize = std::size_t{kWidth} * 2 * kHeight;
// 40,000,000 ns exactly. As nothing is rounded, timestamps can be compared for equality as
// multiples of it.
constexpr GstClockTime kFrame = GST_SECOND / 25;
// Repeats the width, height and frame rate of the constants above and has to change with them.
constexpr const char* kCaps = "video/x-raw,format=YUY2,width=16,height=4,framerate=25/1";

// Copies the bytes into a new buffer that the caller owns; gst_harness_push then takes it over, so
// the tests never unref what they push. The timestamp is n frames of 40 ms, which the message, QoS
// and control source tests depend on.
GstBuffer* Frame(const std::vector<unsigned char>& bytes, int n) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
  gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
  GST_BUFFER_PTS(buffer) = kFrame * static_cast<GstClockTime>(n);
  GST_BUFFER_DURATION(buffer) = kFrame;
  return buffer;
}

// Every luma one value; in `box` (x, y, width, height in pixels) another.
std::vector<unsigned char> Lumas(unsigned char luma, unsigned char inside = 0, int bx = 0,
                                 int by = 0, int bw = 0, int bh = 0) {
  // The odd bytes keep this 0x80 as chroma in every frame, so two frames made here can differ in
  // luma only.
  std::vector<unsigned char> bytes(kFrameSize, 0x80);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // The right and bottom edges are exclusive: x 4 with width 6 covers columns 4 to 9. The
      // default box is 0 wide and holds no pixel, so Lumas(10) is a flat frame.
      const bool in = x >= bx && x < bx + bw && y >= by && y < by + bh;
      bytes[static_cast<std::size_t>(y * kWidth + x) * 2] = in ? inside : luma;
    }
  }
  return bytes;
}

std::vector<unsigned char> Bytes(GstBuffer* buffer) {
  std::vector<unsigned char> bytes(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  return bytes;
}

struct Element {
  std::string name;
  const GstStructure* s;
};

// Takes the element messages waiting on the bus, in posting order and without blocking; messages
// of other types met on the way are discarded. The caller owns the returned messages and has to
// unref each.
std::vector<GstMessage*> ElementMessages(GstBus* bus) {
  std::vector<GstMessage*> messages;
  while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) messages.push_back(m);
  return messages;
}

// A field that is missing or not a guint64 leaves the start value, the largest guint64, so it
// can't pass for a count or time of 0.
guint64 Field(const GstStructure* s, const char* name) {
  guint64 value = G_MAXUINT64;
  gst_structure_get_uint64(s, name, &value);
  return value;
}

// As Field, for ints: -1 stands for a missing field, since 0 is a valid coordinate.
int IntField(const GstStructure* s, const char* name) {
  int value = -1;
  gst_structure_get_int(s, name, &value);
  return value;
}

TEST(GstVelmorResults, EveryMaskPostsItsShareAndBoxAndCarriesThemAsAMeta) {
  GstHarness* h = gst_harness_new("velmor");
  ASSERT_NE(h, nullptr);
  GstBus* bus = gst_bus_new();
  // An element in a harness sits in no pipeline that would give it a bus. The element takes its
  // own reference, and the test drops its own at the end.
  gst_element_set_bus(h->element, bus);
  // Without denoising the expected counts follow pixel by pixel from the lumas alone.
  g_object_set(h->element, "denoise", FALSE, nullptr);
  gst_harness_set_src_caps_str(h, kCaps);
  // Frame 1 changes a 6 x 3 block at (4, 1): 18 of 64 pixels.
  ASSERT_EQ(gst_harness_push(h, Frame(Lumas(10), 0)), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h, Frame(Lumas(10, 200, 4, 1, 6, 3), 1)), GST_FLOW_OK);
  struct Expected {
    guint64 marked;
    int x, y, w, h;
  };
  // Frame 0 has no frame before it, so nothing is marked and the empty box is all zeros. Frame 1
  // marks the block: 6 * 3 = 18 pixels.
  const Expected expected[] = {{0, 0, 0, 0, 0}, {18, 4, 1, 6, 3}};
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    GstBuffer* out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr);
    // The meta is found by the name its API type is registered under, and belongs to the buffer:
    // it has to be read before the buffer is unreffed.
    const auto* meta = reinterpret_cast<const velmor::gst::MotionMeta*>(
        gst_buffer_get_meta(out, g_type_from_name("VelmorMotionMetaAPI")));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->marked, expected[n].marked);
    EXPECT_EQ(meta->pixels, 64u);
    // 18 / 64 is 0.28125, and a division by 64 is exact in a double.
    EXPECT_DOUBLE_EQ(meta->share, static_cast<double>(expected[n].marked) / 64);
    EXPECT_EQ(meta->x, expected[n].x);
    EXPECT_EQ(meta->y, expected[n].y);
    EXPECT_EQ(meta->width, expected[n].w);
    EXPECT_EQ(meta->height, expected[n].h);
    gst_buffer_unref(out);
  }
  std::vector<GstMessage*> messages = ElementMessages(bus);
  // These structures are borrowed from the messages, which therefore stay referenced until the
  // checks below are done.
  std::vector<const GstStructure*> perMask;
  for (GstMessage* m : messages) {
    const GstStructure* s = gst_message_get_structure(m);
    // Picks the per-mask messages by name, as motion messages may stand on the same bus.
    if (gst_structure_has_name(s, "velmor")) perMask.push_back(s);
  }
  ASSERT_EQ(perMask.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    const GstStructure* s = perMask[static_cast<std::size_t>(n)];
    EXPECT_EQ(Field(s, "timestamp"), kFrame * static_cast<guint64>(n));
    EXPECT_EQ(Field(s, "duration"), kFrame);
    EXPECT_EQ(Field(s, "marked"), expected[n].marked);
    EXPECT_EQ(Field(s, "pixels"), 64u);
    double share = -1;
    EXPECT_TRUE(gst_structure_get_double(s, "share", &share));
    EXPECT_DOUBLE_EQ(share, static_cast<double>(expected[n].marked) / 64);
    EXPECT_EQ(IntField(s, "x"), expected[n].x);
    EXPECT_EQ(IntField(s, "y"), expected[n].y);
    EXPECT_EQ(IntField(s, "width"), expected[n].w);
    EXPECT_EQ(IntField(s, "height"), expected[n].h);
  }
  for (GstMessage* m : messages) gst_message_unref(m);

  // post-messages=false: the meta stays, the per-mask message goes.
  g_object_set(h->element, "post-messages", FALSE, nullptr);
  // Going back to the flat frame changes the block once more, so this mask has marks to report and
  // the missing message isn't due to an empty one.
  ASSERT_EQ(gst_harness_push(h, Frame(Lumas(10), 2)), GST_FLOW_OK);
  GstBuffer* out = gst_harness_pull(h);
  EXPECT_NE(gst_buffer_get_meta(out, g_type_from_name("VelmorMotionMetaAPI")), nullptr);
  gst_buffer_unref(out);
  messages = ElementMessages(bus);
  for (GstMessage* m : messages) {
    EXPECT_FALSE(gst_structure_has_name(gst_message_get_structure(m), "velmor"));
    gst_message_unref(m);
  }
  gst_bus_set_flushing(bus, TRUE);  // its messages hold the element, which holds the bus
  gst_object_unref(bus);
  gst_harness_teardown(h);
}

TEST(GstVelmorResults, MotionBeginsAndEndsByThresholdHysteresisAndMinimumDuration) {
  // Shares by frame: the luma of every pixel changes (share 1), a quarter row band changes, or
  // nothing does.
  struct Case {
    const char* what;
    double threshold;
    double hysteresis;
    GstClockTime minDuration;
    std::vector<std::pair<const char*, int>> events;  // begin or end, at the frame's start
  };
  // The masks' shares by frame: 0, 0, 1, 1, 0.25 (a band of 16 of 64 pixels), 0, 1, 0, 0. With
  // threshold 0.5 and hysteresis 0.3 the band keeps the motion going (0.25 is not below 0.2);
  // with hysteresis 0.1 it ends it.
  const std::vector<unsigned char> band = Lumas(10, 200, 0, 0, 16, 1);
  // Traced with the frame before: 10 to 10 marks nothing, 10 to 200 and 200 to 10 mark all, 10 to
  // the band marks its one row, band to band nothing. The band to 100 changes lumas of both 10 and
  // 200, so the share is 1 again, and the last two frames are still.
  const std::vector<std::vector<unsigned char>> frames = {
      Lumas(10), Lumas(10), Lumas(200), Lumas(10), band, band, Lumas(100), Lumas(100), Lumas(100)};
  // The first motion runs from frame 2 to frame 5, exactly three frames, and passes a minimum of
  // three: the limit is inclusive. The burst from 6 to 7 lasts one frame and fails it. A motion
  // that passes is stamped with the frame it began at, not with the one at which it became long
  // enough. Ten frames is more than the whole clip of nine.
  const Case cases[] = {
      {"hysteresis keeps the band in motion",
       0.5,
       0.3,
       0,
       {{"begin", 2}, {"end", 5}, {"begin", 6}, {"end", 7}}},
      {"a narrow hysteresis ends at the band",
       0.5,
       0.1,
       0,
       {{"begin", 2}, {"end", 4}, {"begin", 6}, {"end", 7}}},
      {"a minimum of three frames leaves the one-frame burst out",
       0.5,
       0.3,
       3 * kFrame,
       {{"begin", 2}, {"end", 5}}},
      {"a minimum longer than any motion leaves none", 0.5, 0.3, 10 * kFrame, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GstHarness* h = gst_harness_new("velmor");
    ASSERT_NE(h, nullptr);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    // g_object_set takes variable arguments and can't convert them, so each value has to be passed
    // in the type its property reads.
    g_object_set(h->element, "denoise", FALSE, "threshold", c.threshold, "hysteresis", c.hysteresis,
                 "min-duration", static_cast<guint64>(c.minDuration), nullptr);
    gst_harness_set_src_caps_str(h, kCaps);
    for (std::size_t n = 0; n < frames.size(); ++n) {
      ASSERT_EQ(gst_harness_push(h, Frame(frames[n], static_cast<int>(n))), GST_FLOW_OK);
      // The masks don't matter here, but each one is pulled and freed so that none pile up in the
      // harness.
      gst_buffer_unref(gst_harness_pull(h));
    }
    // The stream is ended before the bus is read, so whatever the element still posts at its end
    // is compared too.
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    // The pairs keep the order of the bus, so the comparison also fails on a surplus, missing or
    // swapped event.
    std::vector<std::pair<std::string, guint64>> got;
    for (GstMessage* m : ElementMessages(bus)) {
      const GstStructure* s = gst_message_get_structure(m);
      // The name and the timestamp are read before the message is unreffed, because the structure
      // goes with it.
      if (gst_structure_has_name(s, "velmor-motion-begin"))
        got.emplace_back("begin", Field(s, "timestamp"));
      if (gst_structure_has_name(s, "velmor-motion-end"))
        got.emplace_back("end", Field(s, "timestamp"));
      gst_message_unref(m);
    }
    std::vector<std::pair<std::string, guint64>> want;
    for (const auto& [kind, frame] : c.events)
      want.emplace_back(kind, kFrame * static_cast<guint64>(frame));
    EXPECT_EQ(got, want);
    gst_bus_set_flushing(bus, TRUE);  // its messages hold the element, which holds the bus
    gst_object_unref(bus);
    gst_harness_teardown(h);
  }
}

// The GRAY8 mask is the YUY2 mask as MaskedMix reads it: 255 where a word marks the pixel; the
// count on the meta is the same. At 16 pixels wide and at 37 (blocks of 16 pixels, a tail, and
// an odd width's half-used pair; rows padded to 4 bytes).
TEST(GstVelmorResults, TheGray8MaskMarksWhatTheYuy2MaskMarks) {
  struct Case {
    int width;
    int mode;
    bool denoise;
  };
  std::vector<Case> cases;
  for (const int width : {16, 37}) {
    for (int mode = 1; mode <= 6; ++mode) cases.push_back({width, mode, true});
    for (int mode = 1; mode <= 3; ++mode) cases.push_back({width, mode, false});  // all written
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + ", mode " + std::to_string(c.mode) +
                 (c.denoise ? "" : ", no denoise"));
    // Rounds a row up to a multiple of 4 bytes: 37 gray bytes become 40, while 16 stay 16.
    const auto stride = [](int bytes) { return static_cast<std::size_t>((bytes + 3) / 4 * 4); };
    // Two pixels share four bytes and an odd last pixel still takes a whole group: width 37 gives
    // 19 groups, 76 bytes.
    const std::size_t yuy2Stride = stride((c.width + 1) / 2 * 4);
    const std::size_t grayStride = stride(c.width);
    // A fixed seed gives the same frames in every run. The bytes lie in 100 to 163, so two of them
    // differ by up to 63, on either side of the strength of 10 set below.
    std::mt19937 random(7);
    std::vector<std::vector<unsigned char>> frames;
    for (int n = 0; n < 4; ++n) {
      std::vector<unsigned char> bytes(yuy2Stride * kHeight);
      for (auto& b : bytes) b = static_cast<unsigned char>(random() % 64 + 100);
      frames.push_back(bytes);
    }
    const std::string size =
        ",width=" + std::to_string(c.width) + ",height=" + std::to_string(kHeight);
    std::vector<std::vector<unsigned char>> outputs[2];
    std::vector<guint64> counts;
    // The same frames go through a new element twice, first for the YUY2 mask and then for the
    // GRAY8 mask, so neither run inherits a previous frame from the other.
    for (int gray = 0; gray < 2; ++gray) {
      GstHarness* h = gst_harness_new("velmor");
      ASSERT_NE(h, nullptr);
      g_object_set(h->element, "mode", c.mode, "denoise", c.denoise, "strength", 10, nullptr);
      gst_harness_set_caps_str(
          h, ("video/x-raw,format=YUY2,framerate=25/1" + size).c_str(),
          ("video/x-raw,format=" + std::string(gray ? "GRAY8" : "YUY2") + ",framerate=25/1" + size)
              .c_str());
      for (std::size_t n = 0; n < frames.size(); ++n) {
        ASSERT_EQ(gst_harness_push(h, Frame(frames[n], static_cast<int>(n))), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h);
        ASSERT_NE(out, nullptr);
        outputs[gray].push_back(Bytes(out));
        // Only the GRAY8 run's counts are kept. They are checked below against marks counted in
        // the YUY2 mask, which ties both formats to one number.
        if (gray) {
          counts.push_back(reinterpret_cast<const velmor::gst::MotionMeta*>(
                               gst_buffer_get_meta(out, g_type_from_name("VelmorMotionMetaAPI")))
                               ->marked);
        }
        gst_buffer_unref(out);
      }
      gst_harness_teardown(h);
    }
    for (std::size_t n = 0; n < frames.size(); ++n) {
      const std::vector<unsigned char>& yuy2 = outputs[0][n];
      const std::vector<unsigned char>& gray = outputs[1][n];
      // The size is asserted first because the loops below index by this stride.
      ASSERT_EQ(gray.size(), grayStride * kHeight);
      guint64 marks = 0;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < c.width; ++x) {
          // Pixels x and x + 1 of an even x share one group: x = 5 is in group 2, at byte 8 of its
          // row.
          const unsigned char* group = &yuy2[yuy2Stride * std::size_t(y) + std::size_t(x / 2) * 4];
          // Put together byte by byte with the first byte lowest, so the constants below hold on a
          // host of either byte order.
          const uint32_t word =
              static_cast<uint32_t>(group[0]) | static_cast<uint32_t>(group[1]) << 8 |
              static_cast<uint32_t>(group[2]) << 16 | static_cast<uint32_t>(group[3]) << 24;
          // The low byte is the left pixel's luma and the third byte the right one's. 0x00FF00FF
          // marks both, 0x000000FF only an even x and 0x00FF0000 only an odd x. A word with
          // anything else, such as chroma that isn't 0, marks neither.
          const bool marked = word == 0x00FF00FFu || word == (x % 2 ? 0x00FF0000u : 0x000000FFu);
          marks += marked;
          ASSERT_EQ(gray[grayStride * std::size_t(y) + std::size_t(x)], marked ? 255 : 0)
              << "frame " << n << ", pixel " << x << ", " << y;
        }
      }
      // The loop stops at the real width, so at 37 the unused second half of the last pair must
      // not be in the element's count.
      EXPECT_EQ(counts[n], marks) << "frame " << n;
    }
  }
}

// strength is controllable: a control source sets it frame by frame, by the buffers' times.
TEST(GstVelmorResults, AControlledStrengthChangesWithTheStreamTime) {
  GstHarness* h = gst_harness_new("velmor");
  ASSERT_NE(h, nullptr);
  g_object_set(h->element, "denoise", FALSE, nullptr);
  GstControlSource* source = gst_interpolation_control_source_new();
  // Without interpolation a value holds until the next point is reached, so frame 1, at 40 ms,
  // still has the value set at 0. Blending the two points would give it a strength in between.
  g_object_set(source, "mode", GST_INTERPOLATION_MODE_NONE, nullptr);
  // The binding maps 0 .. 1 onto the range -1 .. 1020: 1 is 1020 (marks nothing), 16/1021 is 15.
  GstTimedValueControlSource* values = GST_TIMED_VALUE_CONTROL_SOURCE(source);
  gst_timed_value_control_source_set(values, 0, 1.0);
  // The second point lies exactly on frame 2's timestamp, so the new strength has to apply to that
  // frame already and not only to the one after it.
  gst_timed_value_control_source_set(values, 2 * kFrame, 16.0 / 1021);
  // The element takes over the binding, and the binding keeps its own reference to the source; the
  // test still has to release the one it created.
  ASSERT_TRUE(gst_object_add_control_binding(
      GST_OBJECT(h->element),
      gst_direct_control_binding_new(GST_OBJECT(h->element), "strength", source)));
  gst_harness_set_src_caps_str(h, kCaps);
  // Both steps change every luma by 190, so only the strength can explain why frame 1 marks
  // nothing and frame 2 all 64 pixels.
  const std::vector<unsigned char> lumas[] = {Lumas(10), Lumas(200), Lumas(10)};
  const guint64 expected[] = {0, 0, 64};  // frame 1 at strength 1020, frame 2 at 15
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(gst_harness_push(h, Frame(lumas[n], n)), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr);
    const auto* meta = reinterpret_cast<const velmor::gst::MotionMeta*>(
        gst_buffer_get_meta(out, g_type_from_name("VelmorMotionMetaAPI")));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->marked, expected[n]) << "frame " << n;
    gst_buffer_unref(out);
  }
  // The controlled value is written to the property itself, so after frame 2 it reads back as 15.
  int strength = 0;
  g_object_get(h->element, "strength", &strength, nullptr);
  EXPECT_EQ(strength, 15);
  gst_object_unref(source);
  gst_harness_teardown(h);
}

TEST(GstVelmorResults, AFrameDroppedByQosIsStillTheNextOnesPrevious) {
  GstHarness* h = gst_harness_new("velmor");
  ASSERT_NE(h, nullptr);
  g_object_set(h->element, "denoise", FALSE, nullptr);
  gst_harness_set_src_caps_str(h, kCaps);
  ASSERT_EQ(gst_harness_push(h, Frame(Lumas(10), 0)), GST_FLOW_OK);
  gst_buffer_unref(gst_harness_pull(h));
  // The sink is late: everything before 1.5 frames is too late to show.
  ASSERT_TRUE(gst_harness_push_upstream_event(
      h, gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 2.0, static_cast<GstClockTimeDiff>(kFrame / 2),
                           kFrame)));
  // The event reports frame 1's time, 40 ms, as late by 20 ms, which puts the limit at 60 ms.
  // Frame 1 at 40 ms lies before it and frame 2 at 80 ms after it. A dropped buffer still returns
  // GST_FLOW_OK.
  ASSERT_EQ(gst_harness_push(h, Frame(Lumas(200), 1)), GST_FLOW_OK);  // dropped
  ASSERT_EQ(gst_harness_push(h, Frame(Lumas(200), 2)), GST_FLOW_OK);
  // Frame 1 left no output, so the first buffer to pull is frame 2's.
  GstBuffer* out = gst_harness_pull(h);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(GST_BUFFER_PTS(out), 2 * kFrame) << "frame 1 was to be dropped";
  // Against frame 0 every luma would have changed from 10 to 200, and each even byte would be 0xFF
  // instead of 0.
  EXPECT_EQ(Bytes(out), std::vector<unsigned char>(kFrameSize, 0))
      << "frame 2 is compared with frame 1 (unchanged), not with frame 0";
  gst_buffer_unref(out);
  gst_harness_teardown(h);
}

// A live bar moving 2 pixels a frame into a sink that needs 45 ms a frame at 30 frames a second:
// velmor drops frames for QoS, and every mask marks what one frame's move marks (a mask compared
// across a dropped frame would mark twice as much).
TEST(GstVelmorResults, QosUnderASlowSinkMakesNoFalseMotion) {
  GError* error = nullptr;
  // There is no queue, so the 45 ms sleep holds up the thread velmor runs in, while the live
  // source makes a frame about every 33 ms. The sink falls behind and, with qos=true, reports it
  // upstream to velmor.
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc is-live=true pattern=bar horizontal-speed=2 num-buffers=60 ! "
      "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1 ! velmor denoise=false ! "
      "identity sleep-time=45000 ! fakesink sync=true qos=true",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstBus* bus = gst_element_get_bus(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<guint64> marked;
  for (bool done = false; !done;) {
    // The wait of 20 seconds is for the next message of any kind, not for the whole run.
    GstMessage* m = gst_bus_timed_pop(bus, 20 * GST_SECOND);
    ASSERT_NE(m, nullptr) << "the pipeline stalled";
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS || GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      // An error ends the loop just as the end of the stream does, so a broken pipeline fails here
      // at once instead of by the timeout.
      EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
      done = true;
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT &&
               gst_structure_has_name(gst_message_get_structure(m), "velmor")) {
      marked.push_back(Field(gst_message_get_structure(m), "marked"));
    }
    gst_message_unref(m);
  }
  // An element has to be back in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);

  // Mask 0 has no frame before it and is left out, and mask 1 is the measure, so a third is needed
  // for a comparison to take place.
  ASSERT_GE(marked.size(), 3u);
  EXPECT_LT(marked.size(), 60u) << "QoS dropped nothing: the test shows nothing";
  for (std::size_t n = 1; n < marked.size(); ++n)
    EXPECT_EQ(marked[n], marked[1]) << "mask " << n << " of " << marked.size();
}

std::vector<std::vector<std::string>> CsvRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  // The header: the runner's '#' line of what the report was made of, then the columns' names.
  while (std::getline(in, line) && line.starts_with("#")) {
  }
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream cellsOf(line);
    std::string cell;
    while (std::getline(cellsOf, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// A clip through velmor-run --stats and through velmor in a pipeline: the same count for every
// frame, the same motion begins and ends (the rule with the same values, in seconds and in
// nanoseconds). The clip's shares cross the threshold several times, once for too short a time.
TEST(GstVelmorResults, AClipGivesTheRunnersSharesAndEvents) {
  TempDir dir;
  const std::string scene = dir.File("scene.yuy2");
  ASSERT_EQ(VelmorRun("SceneSource(160, 72, \"YUY2\", 60)", scene).exitCode, 0);
  const std::string csv = dir.File("report.csv");
  const ProcessResult run =
      RunProcess({VELMOR_RUN_PATH, "-e",
                  "Velmor(RawSource(\"" + scene + "\", 160, 72, \"YUY2\"), mode=2, denoise=false)",
                  "--stats", csv, "--motion-threshold", "0.045", "--motion-hysteresis", "0.005",
                  "--motion-min-duration", "0.1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto shares = CsvRows(csv);
  // The runner puts the events in a second file, named after the report.
  const auto events = CsvRows(dir.File("report.events.csv"));
  ASSERT_EQ(shares.size(), 60u);
  ASSERT_GE(events.size(), 6u) << "the clip has motion to find";

  GError* error = nullptr;
  // The file is bare frames of 160 * 72 * 2 = 23,040 bytes; the parser cuts them apart and stamps
  // them at 25 a second. fakesink doesn't wait for the clock by default, so no frame is late and
  // all 60 masks arrive.
  GstElement* pipeline = gst_parse_launch(
      ("filesrc location=" + scene +
       " ! rawvideoparse format=yuy2 width=160 height=72 framerate=25/1 ! velmor mode=2 "
       "denoise=false threshold=0.045 hysteresis=0.005 min-duration=100000000 ! fakesink")
          .c_str(),
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstBus* bus = gst_element_get_bus(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<guint64> gstMarked;
  std::vector<std::vector<std::string>> gstEvents;
  for (bool done = false; !done;) {
    GstMessage* m = gst_bus_timed_pop(bus, 10 * GST_SECOND);
    ASSERT_NE(m, nullptr) << "the pipeline stalled";
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS || GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
      done = true;
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) {
      const GstStructure* s = gst_message_get_structure(m);
      const guint64 time = Field(s, "timestamp");
      // Turns a time back into the frame number as the report writes it: 80,000,000 * 25 /
      // 1,000,000,000 gives "2".
      const std::string frame = std::to_string(time * 25 / GST_SECOND);
      if (gst_structure_has_name(s, "velmor")) {
        EXPECT_EQ(Field(s, "pixels"), 160u * 72u);
        gstMarked.push_back(Field(s, "marked"));
      } else if (gst_structure_has_name(s, "velmor-motion-begin")) {
        gstEvents.push_back({"begin", frame});
      } else if (gst_structure_has_name(s, "velmor-motion-end")) {
        gstEvents.push_back({"end", frame});
      }
    }
    gst_message_unref(m);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);

  // The report's shares have 6 decimals: enough to give back the count of 11,520 pixels.
  ASSERT_EQ(gstMarked.size(), shares.size());
  for (std::size_t n = 0; n < shares.size(); ++n) {
    // Rounding to 6 decimals shifts the product by at most 0.0000005 * 11520, about 0.006, so
    // llround finds the count again. One pixel is written as 0.000087, which gives 1.002 and so 1.
    EXPECT_EQ(gstMarked[n], static_cast<guint64>(std::llround(std::stod(shares[n][2]) * 11520)))
        << "frame " << n;
  }
  std::vector<std::vector<std::string>> runnerEvents;
  // The bus side holds only the kind and the frame, so just the first two columns of the report
  // are compared.
  for (const auto& row : events) runnerEvents.push_back({row[0], row[1]});
  EXPECT_EQ(gstEvents, runnerEvents);
}

}  // namespace
}  // namespace velmor::testing
