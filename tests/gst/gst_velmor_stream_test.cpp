// SPDX-License-Identifier: MIT
// velmor's state across buffers: it compares each buffer with the one before it, unless the
// stream was broken between them (after a flush or flushing seek, a new segment or a buffer
// marked as a discontinuity the next buffer is compared with itself, as frame 0 is); and it
// asks upstream for the one buffer it keeps.
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/gst/gst_support.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// Checks what velmor carries from one buffer to the next, by looking at the mask of the buffer
// that follows some event. The harness tests use flat frames whose luma jumps from 10 to 200, so a
// mask is either all marks or all zeros and shows which buffer was compared. The seek test runs a
// real pipeline, records velmor's output with a pad probe and compares it with velmor-run's on the
// rest of the clip. The others cover refused property values and the allocation query.
constexpr int kWidth = 16;
constexpr int kHeight = 4;
constexpr std::size_t kFrameSize = std::size_t{kWidth} * 2 * kHeight;

// Sets the even bytes, the lumas, and leaves chroma at 0x80. The buffer has no timestamp, and
// pushing it hands it over to the harness.
GstBuffer* Yuy2Frame(unsigned char luma) {
  std::vector<unsigned char> bytes(kFrameSize, 0x80);
  for (std::size_t i = 0; i < bytes.size(); i += 2) bytes[i] = luma;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
  gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
  return buffer;
}

// Copies the contents out; the buffer stays the caller's to unref.
std::vector<unsigned char> Bytes(GstBuffer* buffer) {
  std::vector<unsigned char> bytes(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  return bytes;
}

TEST(GstVelmorStream, ABrokenStreamComparesItsNextBufferWithItself) {
  struct Case {
    const char* what;
    std::function<void(GstHarness*)> between;  // what happens between the two buffers
    bool discont;                              // the second buffer is marked DISCONT
    bool marked;                               // the second buffer's mask marks its pixels
  };
  // A default TIME segment, so the arrival of the event is all that can make velmor start over.
  const auto newSegment = [](GstHarness* h) {
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
  };
  const Case cases[] = {
      {"an unbroken stream", [](GstHarness*) {}, false, true},
      {"a flush, then the new segment",
       [&](GstHarness* h) {
         // A flush also drops the segment the pads had, so a new one has to follow before the next
         // buffer.
         ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
         ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
         newSegment(h);
       },
       false, false},
      {"a new segment", newSegment, false, false},
      {"a discontinuity", [](GstHarness*) {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GstHarness* h = gst_harness_new("velmor");
    ASSERT_NE(h, nullptr);
    // Without denoising each mask byte follows directly from the two lumas.
    g_object_set(h->element, "denoise", FALSE, nullptr);
    gst_harness_set_src_caps_str(h, "video/x-raw,format=YUY2,width=16,height=4,framerate=25/1");

    ASSERT_EQ(gst_harness_push(h, Yuy2Frame(10)), GST_FLOW_OK);
    GstBuffer* first = gst_harness_pull(h);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Bytes(first), std::vector<unsigned char>(kFrameSize, 0)) << "the first buffer";
    gst_buffer_unref(first);

    c.between(h);
    GstBuffer* next = Yuy2Frame(200);
    // The flag has to be set before the push, which gives the buffer away.
    if (c.discont) GST_BUFFER_FLAG_SET(next, GST_BUFFER_FLAG_DISCONT);
    ASSERT_EQ(gst_harness_push(h, next), GST_FLOW_OK);
    GstBuffer* second = gst_harness_pull(h);
    ASSERT_NE(second, nullptr);
    // Compared with itself the buffer gives all zeros. Compared with the first one, every luma
    // changed by 190 and its byte is 0xFF, while the chroma bytes stay 0.
    std::vector<unsigned char> expected(kFrameSize, 0);
    if (c.marked) {
      for (std::size_t i = 0; i < kFrameSize; i += 2) expected[i] = 0xFF;
    }
    EXPECT_EQ(Bytes(second), expected);
    gst_buffer_unref(second);
    gst_harness_teardown(h);
  }
}

// What leaves velmor after the last flush: the first buffer's frame number and every byte.
struct AfterFlush {
  bool flushed = false;
  // -1 means that no buffer has come since the flush.
  int firstFrame = -1;
  std::vector<unsigned char> bytes;
};

// Runs in the pipeline's threads and takes no lock, so the test may read the record only once the
// pipeline is stopped.
GstPadProbeReturn RecordAfterFlush(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* record = static_cast<AfterFlush*>(data);
  auto* object = static_cast<GstMiniObject*>(GST_PAD_PROBE_INFO_DATA(info));
  if (GST_IS_EVENT(object)) {
    // Starts the record afresh at each flush, so bytes from before it never mix with those after
    // it.
    if (GST_EVENT_TYPE(GST_EVENT_CAST(object)) == GST_EVENT_FLUSH_STOP) *record = {true, -1, {}};
  } else if (GST_IS_BUFFER(object) && record->flushed) {
    GstBuffer* buffer = GST_BUFFER_CAST(object);
    // Only the first buffer sets the number: a time of 200,000,000 ns gives frame 5.
    if (record->firstFrame < 0)
      record->firstFrame = static_cast<int>(GST_BUFFER_PTS(buffer) * 25 / GST_SECOND);
    const std::vector<unsigned char> bytes = Bytes(buffer);
    record->bytes.insert(record->bytes.end(), bytes.begin(), bytes.end());
  }
  // The probe only watches; the buffer or event goes on unchanged.
  return GST_PAD_PROBE_OK;
}

// A flushing seek in a running pipeline: from the first buffer after the flush on (the parser
// may start some frames before the one sought, for the sink to drop), velmor's frames are those
// of a clip that starts at that buffer, frame for frame velmor-run's.
TEST(GstVelmorStream, AFlushingSeekStartsOverAtTheFirstBufferAfterIt) {
  constexpr int width = 160;
  constexpr int height = 72;
  constexpr int frames = 10;
  constexpr int target = 7;
  constexpr std::size_t frameSize = std::size_t{width} * 2 * height;
  TempDir dir;
  const std::string scene = dir.File("scene.yuy2");
  ASSERT_EQ(
      VelmorRun("SceneSource(160, 72, \"YUY2\", " + std::to_string(frames) + ")", scene).exitCode,
      0);

  GError* error = nullptr;
  // sync=false with room for one buffer makes appsink block until the test pulls, so the ten-frame
  // clip can't run to its end before the seek.
  GstElement* pipeline = gst_parse_launch(
      ("filesrc location=" + scene +
       " ! rawvideoparse format=yuy2 width=160 height=72 framerate=25/1 ! velmor name=velmor ! "
       "appsink name=sink sync=false max-buffers=1")
          .c_str(),
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstElement* velmor = gst_bin_get_by_name(GST_BIN(pipeline), "velmor");
  GstPad* velmorSrc = gst_element_get_static_pad(velmor, "src");
  AfterFlush record;
  // The probe sits on velmor's output because the sink hides frames before the target. Flush
  // events have to be asked for by their own type.
  gst_pad_add_probe(
      velmorSrc,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      RecordAfterFlush, &record, nullptr);

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Three frames pulled before the seek make sure that velmor holds an earlier frame, which must
  // not be used afterwards.
  for (int i = 0; i < 3; ++i) {
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    ASSERT_NE(sample, nullptr) << "frame " << i;
    gst_sample_unref(sample);
  }
  // Frame 7 at 25 a second starts at 280,000,000 ns.
  ASSERT_TRUE(gst_element_seek_simple(
      pipeline, GST_FORMAT_TIME,
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      target * GST_SECOND / 25));
  int firstShown = -1;
  // Pulls until the end of the stream, where the call returns null.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    if (firstShown < 0)
      firstShown =
          static_cast<int>(GST_BUFFER_PTS(gst_sample_get_buffer(sample)) * 25 / GST_SECOND);
    gst_sample_unref(sample);
  }
  // Stops the streaming threads, after which the record no longer changes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(velmorSrc);
  gst_object_unref(velmor);
  gst_object_unref(sink);
  gst_object_unref(pipeline);

  EXPECT_EQ(firstShown, target);
  ASSERT_TRUE(record.flushed);
  // A number of at least 0 shows that a buffer came after the flush; it is also the offset for
  // cutting the clip below.
  ASSERT_GE(record.firstFrame, 0);
  ASSERT_LE(record.firstFrame, target);
  const std::vector<unsigned char> all = ReadBytes(scene);
  const std::string tail = dir.File("tail.yuy2");
  // Drops the frames before the first recorded one: for frame 5 that is 5 * 23,040 = 115,200
  // bytes.
  WriteBytes(tail, std::vector<unsigned char>(
                       all.begin() + static_cast<std::ptrdiff_t>(frameSize) * record.firstFrame,
                       all.end()));
  const std::string expected = dir.File("expected.yuy2");
  // Neither side sets a property, so both have to agree in their defaults as well.
  ASSERT_EQ(VelmorRun("Velmor(RawSource(\"" + tail + "\", 160, 72, \"YUY2\"))", expected).exitCode,
            0);
  EXPECT_TRUE(SameFrames(ReadBytes(expected), record.bytes, width * 2, height))
      << "frames from " << record.firstFrame;
}

// GLib's warnings for a value out of a property's range, counted instead of printed.
struct WarningCount {
  // Reached through the handler's data pointer, as GLib takes a plain function and not a member.
  int count = 0;
  static void Handler(const gchar*, GLogLevelFlags, const gchar*, gpointer data) {
    ++static_cast<WarningCount*>(data)->count;
  }
};

TEST(GstVelmorStream, AValueOutOfRangeWhilePlayingIsRefusedWithAWarningAndTheStreamGoesOn) {
  GstHarness* h = gst_harness_new("velmor");
  ASSERT_NE(h, nullptr);
  g_object_set(h->element, "denoise", FALSE, nullptr);
  gst_harness_set_src_caps_str(h, "video/x-raw,format=YUY2,width=16,height=4,framerate=25/1");
  ASSERT_EQ(gst_harness_push(h, Yuy2Frame(10)), GST_FLOW_OK);
  gst_buffer_unref(gst_harness_pull(h));
  WarningCount warnings;
  // Catches only warnings of the GObject domain, and only for the two calls below, before it is
  // removed again.
  const guint handler =
      g_log_set_handler("GLib-GObject", G_LOG_LEVEL_WARNING, WarningCount::Handler, &warnings);
  g_object_set(h->element, "mode", 7, nullptr);
  g_object_set(h->element, "strength", 5000, nullptr);
  g_log_remove_handler("GLib-GObject", handler);
  EXPECT_EQ(warnings.count, 2);
  int mode = 0;
  int strength = 0;
  g_object_get(h->element, "mode", &mode, "strength", &strength, nullptr);
  // The old values stay: 7 isn't pulled back to the highest mode, nor 5000 to the highest
  // strength.
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(strength, 15);
  ASSERT_EQ(gst_harness_push(h, Yuy2Frame(200)), GST_FLOW_OK);
  GstBuffer* mask = gst_harness_pull(h);
  ASSERT_NE(mask, nullptr);
  // Byte 0 is the first pixel's luma, which went from 10 to 200.
  EXPECT_EQ(Bytes(mask)[0], 255) << "mode 1, strength 15 marks a change of 190";
  gst_buffer_unref(mask);
  gst_harness_teardown(h);
}

TEST(GstVelmorStream, AsksUpstreamForTheBufferItKeeps) {
  GstHarness* h = gst_harness_new("velmor");
  ASSERT_NE(h, nullptr);
  gst_harness_set_src_caps_str(h, "video/x-raw,format=YUY2,width=16,height=4,framerate=25/1");
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=YUY2,width=16,height=4,framerate=25/1");
  GstQuery* query = gst_query_new_allocation(caps, TRUE);
  // The harness's source pad feeds velmor, so its peer is velmor's input and the query arrives as
  // one from an upstream element would.
  ASSERT_TRUE(gst_pad_peer_query(h->srcpad, query));
  ASSERT_GE(gst_query_get_n_allocation_pools(query), 1u);
  guint size = 0;
  guint minBuffers = 0;
  guint maxBuffers = 0;
  GstBufferPool* pool = nullptr;
  gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &minBuffers, &maxBuffers);
  EXPECT_GE(minBuffers, 1u);
  // A maximum of 0 means no limit. Any other has to exceed the minimum, or upstream could wait for
  // a buffer that velmor is still holding.
  EXPECT_TRUE(maxBuffers == 0 || maxBuffers > minBuffers);
  EXPECT_EQ(size, kFrameSize);
  // The pool may be null, since a size and counts can be proposed without one; if there is one,
  // the parse call returned a reference to release.
  if (pool) gst_object_unref(pool);
  gst_query_unref(query);
  gst_caps_unref(caps);
  gst_harness_teardown(h);
}

}  // namespace
}  // namespace velmor::testing
