// SPDX-License-Identifier: MIT
// maskedmix in running pipelines, in this process: a GRAY8 mask from velmor merges exactly as
// its YUY2 mask, directly and after a round trip through videoconvert (GRAY8, BGRx, GRAY8); a pad
// that does not match the base is refused with a warning and never a CRITICAL; each pad can be
// resized mid-stream; a live mix ends with the base's last frame.
#include <gst/base/gstaggregator.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velmor::testing {
namespace {

// GLib's criticals and warnings of the run, counted (GStreamer's included).
struct LogCount {
  // Raised only by Handler while Launch has it installed, and copied into MixRun::criticals once
  // the pipeline is gone.
  int criticals = 0;
  static void Handler(const gchar*, GLogLevelFlags level, const gchar*, gpointer data) {
    // A plain warning is taken in without being counted or printed; only the critical bit or the
    // fatal flag raises the count.
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL))
      ++static_cast<LogCount*>(data)->criticals;
  }
};

struct MixRun {
  int after = -1;  // frames out before `during` is called
  std::function<void()> during;
  std::vector<std::vector<unsigned char>> frames;  // what left maskedmix
  std::vector<GstClockTime> times;                 // their time stamps
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool eos = false;
  guint64 qosDropped = 0;  // as maskedmix's last qos message counts them
  int criticals = 0;
  int lastWidth = 0;
};

GstPadProbeReturn Record(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* run = static_cast<MixRun*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::vector<unsigned char> bytes(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  run->frames.push_back(bytes);
  run->times.push_back(GST_BUFFER_PTS(buffer));
  if (run->during && static_cast<int>(run->frames.size()) == run->after) run->during();
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &run->lastWidth);
    gst_caps_unref(caps);
  }
  return GST_PAD_PROBE_OK;
}

// A flushing seek made once the pipeline has pre-rolled, from `start` to `stop`.
struct Seek {
  GstClockTime start = GST_CLOCK_TIME_NONE;
  GstClockTime stop = GST_CLOCK_TIME_NONE;
};

// Runs the pipeline, which has a maskedmix named mix, to its end (or an error); `during` is
// called, in the mix's thread, once `after` frames have left the mix. With a seek, the frames
// before the seek's start (the pre-roll) are left out.
MixRun Launch(const std::string& description, int after = -1,
              const std::function<void(GstElement*)>& during = {}, const Seek& seek = {}) {
  MixRun run;
  run.after = after;
  LogCount log;
  const GLogFunc old = g_log_set_default_handler(LogCount::Handler, &log);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_NE(pipeline, nullptr) << description << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  if (!pipeline) return run;
  GstElement* mix = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
  GstPad* src = gst_element_get_static_pad(mix, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, Record, &run, nullptr);
  if (during) run.during = [&] { during(pipeline); };
  GstBus* bus = gst_element_get_bus(pipeline);
  if (GST_CLOCK_TIME_IS_VALID(seek.start)) {
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    EXPECT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE),
              GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(gst_element_seek(
        pipeline, 1.0, GST_FORMAT_TIME,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
        static_cast<gint64>(seek.start), GST_SEEK_TYPE_SET, static_cast<gint64>(seek.stop)));
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  bool done = false;
  while (!done) {
    GstMessage* m = gst_bus_timed_pop(bus, GST_CLOCK_TIME_NONE);
    GError* e = nullptr;
    switch (GST_MESSAGE_TYPE(m)) {
      case GST_MESSAGE_EOS:
        run.eos = true;
        done = true;
        break;
      case GST_MESSAGE_ERROR:
        gst_message_parse_error(m, &e, nullptr);
        run.errors.push_back(e->message);
        done = true;
        break;
      case GST_MESSAGE_QOS:
        if (GST_MESSAGE_SRC(m) == GST_OBJECT(mix))
          gst_message_parse_qos_stats(m, nullptr, nullptr, &run.qosDropped);
        break;
      case GST_MESSAGE_WARNING:
        gst_message_parse_warning(m, &e, nullptr);
        run.warnings.push_back(e->message);
        break;
      default:
        break;
    }
    if (e) g_error_free(e);
    gst_message_unref(m);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(src);
  gst_object_unref(mix);
  gst_object_unref(pipeline);
  g_log_set_default_handler(old, nullptr);
  run.criticals = log.criticals;
  if (GST_CLOCK_TIME_IS_VALID(seek.start)) {
    MixRun kept;
    for (std::size_t i = 0; i < run.frames.size(); ++i) {
      if (run.times[i] < seek.start) continue;
      kept.frames.push_back(run.frames[i]);
      kept.times.push_back(run.times[i]);
    }
    run.frames = kept.frames;
    run.times = kept.times;
  }
  return run;
}

// Ends with the caps filter and no trailing link, so callers append " ! " and the next element.
// Eight buffers by default is what the frame counts of 8 below rely on.
std::string Source(const char* pattern, const std::string& caps, int buffers = 8,
                   bool live = false) {
  return "videotestsrc pattern=" + std::string(pattern) +
         " num-buffers=" + std::to_string(buffers) + (live ? " is-live=true" : "") + " ! " + caps;
}

const std::string kYuy2 = "video/x-raw,format=YUY2,width=64,height=48,framerate=25/1";

TEST(GstMixPipelines, AGray8MaskFromVelmorMergesAsItsYuy2Mask) {
  const std::string ball = Source("ball", kYuy2) + " ! velmor strength=5";
  const std::string roundTrip =
      " ! video/x-raw,format=GRAY8 ! videoconvert ! video/x-raw,format=BGRx ! videoconvert ! "
      "video/x-raw,format=GRAY8";
  // Base and overlay take the format asked for, but the ball branch always starts as YUY2, which
  // velmor needs. The mask text is appended right after velmor, so it is either empty or starts
  // with " ! ".
  const auto mix = [&](const char* format, const std::string& mask) {
    const std::string caps =
        "video/x-raw,format=" + std::string(format) + ",width=64,height=48,framerate=25/1";
    const MixRun run =
        Launch(Source("smpte", caps) + " ! mix.base " + Source("checkers-4", caps) +
               " ! mix.overlay " + ball + mask + " ! mix.mask maskedmix name=mix ! fakesink");
    EXPECT_TRUE(run.eos);
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_EQ(run.frames.size(), 8u);
    return run.frames;
  };
  // YUY2: the GRAY8 mask, directly and through videoconvert, merges as the YUY2 mask.
  const auto yuy2 = mix("YUY2", "");
  // Whole runs are compared inside EXPECT_TRUE, so a mismatch does not print every byte of eight
  // frames.
  EXPECT_TRUE(mix("YUY2", " ! video/x-raw,format=GRAY8") == yuy2);
  EXPECT_TRUE(mix("YUY2", roundTrip) == yuy2);

  // BGRx: the overlay's pixels exactly where the GRAY8 mask is 255, the base's elsewhere.
  const auto frames = [&](const std::string& pipeline) {
    // An identity element takes the name mix, so Launch can record the untouched frames of a
    // pipeline that has no maskedmix.
    const MixRun run = Launch(pipeline + " ! identity name=mix ! fakesink");
    EXPECT_EQ(run.frames.size(), 8u);
    return run.frames;
  };
  const std::string bgrx = "video/x-raw,format=BGRx,width=64,height=48,framerate=25/1";
  const auto base = frames(Source("smpte", bgrx));
  const auto overlay = frames(Source("checkers-4", bgrx));
  const auto gray = frames(ball + " ! video/x-raw,format=GRAY8");
  const auto merged = mix("BGRx", " ! video/x-raw,format=GRAY8");
  ASSERT_EQ(merged.size(), 8u);
  ASSERT_EQ(gray.size(), 8u);
  long long marked = 0;
  for (std::size_t n = 0; n < merged.size(); ++n) {
    // One mask byte stands for four BGRx bytes. The width of 64 is a multiple of 4, so GRAY8 rows
    // carry no padding and p is the pixel's index in both. For example p = 65 is row 1, column 1,
    // and its BGRx bytes are 260 to 263.
    for (std::size_t p = 0; p < gray[n].size(); ++p) {
      const auto& from = gray[n][p] == 255 ? overlay[n] : base[n];
      marked += gray[n][p] == 255;
      ASSERT_TRUE(std::equal(from.begin() + static_cast<std::ptrdiff_t>(p * 4),
                             from.begin() + static_cast<std::ptrdiff_t>(p * 4 + 4),
                             merged[n].begin() + static_cast<std::ptrdiff_t>(p * 4)))
          << "frame " << n << ", pixel " << p;
    }
  }
  // Without a marked pixel the loop would only have shown that the base passes through.
  EXPECT_GT(marked, 0);
  EXPECT_TRUE(mix("BGRx", roundTrip) == merged);
}

TEST(GstMixPipelines, APadThatDoesNotMatchIsRefusedWithAWarningNeverACritical) {
  const std::string small = "video/x-raw,format=YUY2,width=62,height=48,framerate=25/1";
  const std::string bgrx = "video/x-raw,format=BGRx,width=64,height=48,framerate=25/1";
  struct Case {
    const char* what;
    std::string overlay;
    std::string mask;
  };
  const Case cases[] = {
      {"overlay of another size", small, kYuy2},
      {"mask of another size", kYuy2, small},
      {"mask of another format", kYuy2, bgrx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each source pushes from its own thread, so the order in which the pads get their caps and
    // frames can differ from run to run. Repeating gives the different orders a chance to occur.
    for (int i = 0; i < 100; ++i) {
      const MixRun run =
          Launch(Source("smpte", kYuy2, 2) + " ! mix.base " + Source("snow", c.overlay, 2) +
                 " ! mix.overlay " + Source("white", c.mask, 2) +
                 " ! mix.mask maskedmix name=mix ! "
                 "fakesink");
      ASSERT_EQ(run.criticals, 0) << "run " << i;
      ASSERT_TRUE(run.errors.empty()) << "run " << i << ": " << run.errors.front();
      ASSERT_TRUE(run.eos) << "run " << i;
      ASSERT_EQ(run.frames.size(), 2u) << "run " << i;
      // Exactly one warning for two frames: the refusal is reported once, not with every frame.
      ASSERT_EQ(run.warnings, std::vector<std::string>{"MaskedMix: Incompatible inputs"})
          << "run " << i;
    }
  }
}

TEST(GstMixPipelines, EachPadCanBeResizedMidStream) {
  // No format is given, so the same size caps fit the YUY2 branches and the GRAY8 one.
  const std::string big = "video/x-raw,width=64,height=48";
  const std::string small = "video/x-raw,width=32,height=24";
  // The name serves twice, for the capsfilter that the hook looks up and for the maskedmix pad it
  // feeds. videoscale sits before the filter, so new caps there change the size while the source
  // stays at 64x48.
  const auto branch = [&](const char* pattern, const char* name, const char* format) {
    return Source(
               pattern,
               "video/x-raw,format=" + std::string(format) + ",width=64,height=48,framerate=25/1",
               40) +
           " ! videoscale ! capsfilter name=" + name + " caps=" + big + " ! mix." + name;
  };
  // videotestsrc's white GRAY8 is 235: with mask-threshold 128 it marks every pixel, so a frame
  // merged is the black overlay.
  const std::string pipeline =
      branch("smpte", "base", "YUY2") + " " + branch("black", "overlay", "YUY2") + " " +
      branch("white", "mask", "GRAY8") + " maskedmix name=mix mask-threshold=128 ! fakesink";
  // In YUY2 the even bytes are luma and the odd ones chroma, so black is 16, 128, 16, 128 and so
  // on. No size is assumed, so it works before and after a resize.
  const auto black = [](const std::vector<unsigned char>& frame) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (frame[i] != (i % 2 ? 128 : 16)) return false;
    }
    return true;
  };
  struct Case {
    const char* what;
    std::vector<const char*> resized;
    // The output has the base's size, so this is 32 only where the base itself is resized.
    int lastWidth;
    bool lastMerged;
  };
  // Resizing all three may warn while one pad has its new size and another not yet.
  const Case cases[] = {
      {"all three", {"base", "overlay", "mask"}, 32, true},
      {"the base", {"base"}, 32, false},
      {"the overlay", {"overlay"}, 64, false},
      {"the mask", {"mask"}, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs in the mix's thread with the tenth frame. Setting the filter's caps affects buffers
    // that reach it later, so frames already past it keep the old size. The filter holds its own
    // reference to the caps, so the local one is dropped.
    const MixRun run = Launch(pipeline, 10, [&](GstElement* p) {
      for (const char* name : c.resized) {
        GstElement* filter = gst_bin_get_by_name(GST_BIN(p), name);
        GstCaps* caps = gst_caps_from_string(small.c_str());
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        gst_object_unref(filter);
      }
    });
    EXPECT_EQ(run.criticals, 0);
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_TRUE(run.eos);
    // Up to two of the 40 frames may be missing after a resize.
    EXPECT_GE(run.frames.size(), 38u);
    EXPECT_LE(run.frames.size(), 40u);
    EXPECT_EQ(run.lastWidth, c.lastWidth);
    ASSERT_FALSE(run.frames.empty());
    // The first frame was recorded before the hook ran, so it has to be merged in every case.
    EXPECT_TRUE(black(run.frames.front()));
    EXPECT_EQ(black(run.frames.back()), c.lastMerged);
    if (!c.lastMerged) {
      EXPECT_FALSE(run.warnings.empty()) << "the pad left out is named";
    }
    for (const std::string& warning : run.warnings)
      EXPECT_EQ(warning, "MaskedMix: Incompatible inputs");
  }
}

// With a mask that marks every pixel, each output frame is the overlay's frame of the base
// frame's time: the latest that starts at or before it, whether the overlay runs faster or
// slower than the base, and after a flushing seek.
TEST(GstMixPipelines, EachBaseFrameTakesTheOverlayFrameOfItsTime) {
  struct Case {
    const char* what;
    const char* overlayRate;
    int overlayFrames;
    Seek seek;
    std::size_t frames;
  };
  const Case cases[] = {
      {"an overlay twice as fast", "50/1", 80, {}, 40},
      {"an overlay slower", "10/1", 16, {}, 40},
      {"after a seek", "50/1", 80, {GST_SECOND, GST_SECOND * 8 / 5}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string overlayCaps =
        "video/x-raw,format=YUY2,width=64,height=48,framerate=" + std::string(c.overlayRate);
    const std::string overlay = Source("ball", overlayCaps, c.overlayFrames);
    const MixRun alone = Launch(overlay + " ! identity name=mix ! fakesink");
    ASSERT_EQ(alone.frames.size(), static_cast<std::size_t>(c.overlayFrames));
    const MixRun run = Launch(
        Source("smpte", kYuy2, 40) + " ! mix.base " + overlay + " ! mix.overlay " +
            Source("white", "video/x-raw,format=GRAY8,width=64,height=48,framerate=25/1", 40) +
            " ! mix.mask maskedmix name=mix mask-threshold=128 ! fakesink",
        -1, {}, c.seek);
    EXPECT_TRUE(run.eos);
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    ASSERT_EQ(run.frames.size(), c.frames);
    const GstClockTime first = GST_CLOCK_TIME_IS_VALID(c.seek.start) ? c.seek.start : 0;
    for (std::size_t n = 0; n < run.frames.size(); ++n) {
      const GstClockTime time = first + n * GST_SECOND / 25;
      ASSERT_EQ(run.times[n], time) << "frame " << n;
      std::size_t shown = 0;
      while (shown + 1 < alone.times.size() && alone.times[shown + 1] <= time) ++shown;
      EXPECT_TRUE(run.frames[n] == alone.frames[shown])
          << "frame " << n << " is not the overlay's frame " << shown;
    }
  }
}

// The pads have no properties beyond GStreamer's own for aggregator pads: nothing about a
// pad of maskedmix (a z-order, a repeat after the end) can be chosen.
TEST(GstMixPipelines, ThePadsHaveNoPropertiesOfTheirOwn) {
  GstElement* mix = gst_element_factory_make("maskedmix", nullptr);
  ASSERT_NE(mix, nullptr);
  std::set<std::string> allowed;
  guint count = 0;
  gpointer aggregatorPadClass = g_type_class_ref(GST_TYPE_AGGREGATOR_PAD);
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_CLASS(aggregatorPadClass), &count);
  for (guint i = 0; i < count; ++i) allowed.insert(specs[i]->name);
  g_free(specs);
  g_type_class_unref(aggregatorPadClass);
  EXPECT_TRUE(allowed.count("name"));  // what the pad's own list is checked against

  for (const char* name : {"base", "overlay", "mask"}) {
    SCOPED_TRACE(name);
    GstPad* pad = gst_element_get_static_pad(mix, name);
    ASSERT_NE(pad, nullptr);
    specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(pad), &count);
    for (guint i = 0; i < count; ++i)
      EXPECT_TRUE(allowed.count(specs[i]->name)) << "the pad has " << specs[i]->name;
    g_free(specs);
    for (const char* inherited : {"zorder", "repeat-after-eos", "max-last-buffer-repeat"})
      EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(pad), inherited), nullptr);
    gst_object_unref(pad);
  }
  gst_object_unref(mix);
}

// A live mix into a sink that needs 45 ms a frame at 30 frames a second: maskedmix drops base
// frames for QoS, says how many in its qos messages, and merges the others.
TEST(GstMixPipelines, QosUnderASlowSinkDropsWholeBaseFrames) {
  const std::string caps = "video/x-raw,format=YUY2,width=64,height=48,framerate=30/1";
  const MixRun run = Launch(
      Source("smpte", caps, 60, true) + " ! mix.base " + Source("snow", caps, 60, true) +
      " ! mix.overlay " +
      Source("white", "video/x-raw,format=GRAY8,width=64,height=48,framerate=30/1", 60, true) +
      " ! mix.mask maskedmix name=mix mask-threshold=128 ! identity sleep-time=45000 ! "
      "fakesink sync=true qos=true");
  EXPECT_TRUE(run.eos);
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
  EXPECT_GT(run.qosDropped, 0u) << "QoS dropped nothing: the test shows nothing";
  EXPECT_GE(run.frames.size(), 3u);
  EXPECT_EQ(run.frames.size() + run.qosDropped, 60u) << "every base frame is shown or dropped";
}

TEST(GstMixPipelines, ALiveMixEndsWithTheBasesLastFrame) {
  const std::string caps = "video/x-raw,format=YUY2,width=64,height=48,framerate=50/1";
  // At 50 frames a second the base ends after 0.4 seconds, while overlay and mask have 0.8 seconds
  // of frames. An output of 20 frames shows that the base alone sets the length.
  const MixRun run =
      Launch(Source("smpte", caps, 20, true) + " ! mix.base " + Source("snow", caps, 40, true) +
             " ! mix.overlay " + Source("ball", caps, 40, true) +
             " ! velmor ! mix.mask maskedmix "
             "name=mix ! fakesink");
  EXPECT_TRUE(run.eos);
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
  EXPECT_EQ(run.frames.size(), 20u);
}

}  // namespace
}  // namespace velmor::testing
