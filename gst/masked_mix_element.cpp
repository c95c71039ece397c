// SPDX-License-Identifier: MIT
// maskedmix: three sink pads, base, overlay and mask, lined up by their timestamps
// (GstVideoAggregator). The base decides the output's format (YUY2, or BGRx/BGRA for RGB32) and
// size; each pad negotiates and renegotiates on its own. Each output buffer comes from the pool,
// holds the base frame, and gets the overlay's pixels where the mask marks them, by MaskedMix's
// rules: a mask in the base's format as MaskedMix reads it, or a GRAY8 mask for either format
// whose pixels at mask-threshold (255 unless set) or above mark. An overlay or mask that has no
// frame for an output time (it ended, or has not begun), or that does not match the base (a
// warning says so), changes nothing: the base passes unchanged. The output starts with the
// base's first frame and ends with its last.
#include <gst/video/gstvideoaggregator.h>
#include <gst/video/video.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "gst/cpu_flags.h"
#include "gst/elements.h"
#include "gst/frame_rows.h"
#include "masked_mix/kernels.h"

GST_DEBUG_CATEGORY_STATIC(maskedmix_debug);
#define GST_CAT_DEFAULT maskedmix_debug

namespace velmor::gst {
namespace {

constexpr const char* kPadNames[] = {"base", "overlay", "mask"};
constexpr int kPadCount = 3;
constexpr int kBase = 0;
constexpr int kOverlay = 1;
constexpr int kMask = 2;
constexpr int kDefaultMaskThreshold = 255;

enum Property { kPropMaskThreshold = 1 };

// One pad's format and size, as the checks compare them.
struct Shape {
  GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
  int width = 0;
  int height = 0;

  bool Known() const { return format != GST_VIDEO_FORMAT_UNKNOWN; }
  bool operator==(const Shape&) const = default;
  std::string Describe() const {
    if (!Known()) return "not negotiated yet";
    return std::string(gst_video_format_to_string(format)) + " " + std::to_string(width) + "x" +
           std::to_string(height);
  }
};

Shape ShapeOf(const GstVideoInfo& info) {
  if (!info.finfo) return {};
  return {GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)};
}

struct GstMaskedMix {
  GstVideoAggregator parent;
  GstVideoAggregatorPad* pads[kPadCount];  // base, overlay, mask; owned by the element
  const velmor::mix::MixKernels* kernels;
  int maskThreshold;  // under the object lock
  // The caps each pad took last, for the caps queries that come from other threads; under
  // shapesLock. The frames themselves are read with the pads' own video info.
  GMutex shapesLock;
  Shape negotiated[kPadCount];
  // Streaming state (the aggregator's thread).
  guint8* maskRow;  // a GRAY8 mask row as mask words of the base's format
  gsize maskRowSize;
  bool mismatchWarned[kPadCount];
  GstClockTime lastBasePts;  // the base buffer of the last output
  gint refusalPosted;        // a caps refusal is on the bus already (upstream retries its caps)
};

struct GstMaskedMixClass {
  GstVideoAggregatorClass parent;
};

// GObject's type macro casts our functions C-style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(GstMaskedMix, gst_masked_mix, GST_TYPE_VIDEO_AGGREGATOR)
#pragma GCC diagnostic pop

GstMaskedMix* AsMaskedMix(gpointer object) {
  return reinterpret_cast<GstMaskedMix*>(object);
}

bool IsMixFormat(GstVideoFormat format) {
  return format == GST_VIDEO_FORMAT_YUY2 || format == GST_VIDEO_FORMAT_BGRx ||
         format == GST_VIDEO_FORMAT_BGRA;
}

bool PadTakes(int index, GstVideoFormat format) {
  return IsMixFormat(format) || (index == kMask && format == GST_VIDEO_FORMAT_GRAY8);
}

int PadIndex(GstMaskedMix* self, GstPad* pad) {
  for (int i = 0; i < kPadCount; ++i) {
    if (GST_PAD(self->pads[i]) == pad) return i;
  }
  return -1;
}

void NegotiatedShapes(GstMaskedMix* self, Shape (&shapes)[kPadCount]) {
  g_mutex_lock(&self->shapesLock);
  for (int i = 0; i < kPadCount; ++i) shapes[i] = self->negotiated[i];
  g_mutex_unlock(&self->shapesLock);
}

// Whether a pad's frames can be merged into an output of the base's shape: the overlay has that
// shape, the mask has that size and the base's format or GRAY8.
bool Fits(int index, const Shape& shape, const Shape& output) {
  if (index == kBase || !shape.Known()) return true;
  if (shape.width != output.width || shape.height != output.height) return false;
  return shape.format == output.format ||
         (index == kMask && shape.format == GST_VIDEO_FORMAT_GRAY8);
}

// Caps a pad takes by their format alone: GStreamer asks with caps it may not send, so nothing
// is posted here (see RefusedCapsProbe).
bool Acceptable(GstMaskedMix* self, GstAggregatorPad* pad, GstCaps* caps) {
  const int index = PadIndex(self, GST_PAD(pad));
  GstVideoInfo info;
  return index >= 0 && gst_caps_is_fixed(caps) && gst_video_info_from_caps(&info, caps) &&
         PadTakes(index, GST_VIDEO_INFO_FORMAT(&info));
}

// Caps refused in a caps event fail the link with GStreamer's generic "not-negotiated"; say here
// what the pad takes and what it was offered.
GstPadProbeReturn RefusedCapsProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstMaskedMix* self = AsMaskedMix(data);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (Acceptable(self, GST_AGGREGATOR_PAD(pad), caps)) return GST_PAD_PROBE_OK;
  if (!g_atomic_int_compare_and_exchange(&self->refusalPosted, 0, 1)) return GST_PAD_PROBE_OK;
  gchar* offered = gst_caps_to_string(caps);
  GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("MaskedMix: RGB32 or YUY2 data only"),
                    ("maskedmix takes video/x-raw in YUY2, BGRx or BGRA (a mask also in GRAY8) "
                     "and its %s pad was offered %s; convert it first, for example with "
                     "videoconvert",
                     GST_PAD_NAME(pad), offered));
  g_free(offered);
  return GST_PAD_PROBE_OK;
}

GstCaps* ShapeCaps(const Shape& shape, bool anyFormat) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, shape.width, "height",
                                      G_TYPE_INT, shape.height, nullptr);
  if (!anyFormat) {
    gst_caps_set_simple(caps, "format", G_TYPE_STRING, gst_video_format_to_string(shape.format),
                        nullptr);
  }
  return caps;
}

// Caps a pad can take: its template, for the base narrowed to what downstream takes (at any
// frame rate: the aggregator converts the rate). The overlay and mask prefer the base's size
// (and the overlay its format) but take any: a pad renegotiates on its own.
GstCaps* PadCaps(GstMaskedMix* self, GstAggregatorPad* pad, GstCaps* filter) {
  GstCaps* caps = gst_pad_get_pad_template_caps(GST_PAD(pad));
  const int index = PadIndex(self, GST_PAD(pad));
  if (index == kBase) {
    GstCaps* downstream = gst_pad_peer_query_caps(GST_AGGREGATOR_SRC_PAD(self), nullptr);
    if (downstream) {
      downstream = gst_caps_make_writable(downstream);
      for (guint i = 0; i < gst_caps_get_size(downstream); ++i) {
        gst_structure_remove_field(gst_caps_get_structure(downstream, i), "framerate");
      }
      GstCaps* both = gst_caps_intersect(caps, downstream);
      gst_caps_unref(caps);
      gst_caps_unref(downstream);
      caps = both;
    }
  } else {
    Shape shapes[kPadCount];
    NegotiatedShapes(self, shapes);
    if (shapes[kBase].Known()) {
      GstCaps* like = ShapeCaps(shapes[kBase], index == kMask);
      GstCaps* preferred = gst_caps_intersect(caps, like);
      gst_caps_unref(like);
      caps = gst_caps_merge(preferred, caps);
    }
  }
  if (filter) {
    GstCaps* filtered = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = filtered;
  }
  return caps;
}

gboolean gst_masked_mix_sink_query(GstAggregator* aggregator, GstAggregatorPad* pad,
                                   GstQuery* query) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      GstCaps* caps = PadCaps(self, pad, filter);
      gst_query_set_caps_result(query, caps);
      gst_caps_unref(caps);
      return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS: {
      GstCaps* caps = nullptr;
      gst_query_parse_accept_caps(query, &caps);
      gst_query_set_accept_caps_result(query, Acceptable(self, pad, caps));
      return TRUE;
    }
    default:
      return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->sink_query(aggregator, pad, query);
  }
}

gboolean gst_masked_mix_sink_event(GstAggregator* aggregator, GstAggregatorPad* pad,
                                   GstEvent* event) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  Shape offered;
  const bool caps = GST_EVENT_TYPE(event) == GST_EVENT_CAPS;
  if (caps) {
    GstCaps* eventCaps = nullptr;
    gst_event_parse_caps(event, &eventCaps);
    GstVideoInfo info;
    if (gst_video_info_from_caps(&info, eventCaps)) offered = ShapeOf(info);
  }
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP && PadIndex(self, GST_PAD(pad)) == kBase)
    self->lastBasePts = GST_CLOCK_TIME_NONE;
  const gboolean handled =
      GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->sink_event(aggregator, pad, event);
  if (caps && handled) {
    const int index = PadIndex(self, GST_PAD(pad));
    g_mutex_lock(&self->shapesLock);
    if (index >= 0) self->negotiated[index] = offered;
    g_mutex_unlock(&self->shapesLock);
  }
  return handled;
}

// The output's format and size are the base's; the base class settles the frame rate.
GstCaps* gst_masked_mix_update_caps(GstVideoAggregator* aggregator, GstCaps* caps) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  Shape shapes[kPadCount];
  NegotiatedShapes(self, shapes);
  if (!shapes[kBase].Known()) return gst_caps_ref(caps);
  GstCaps* same = ShapeCaps(shapes[kBase], false);
  GstCaps* result = gst_caps_intersect(caps, same);
  gst_caps_unref(same);
  return result;
}

gboolean gst_masked_mix_start(GstAggregator* aggregator) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  self->kernels = &velmor::mix::SelectMixKernels(CpuFlags());
  GST_INFO_OBJECT(self, "kernels: %s", self->kernels->name);
  g_atomic_int_set(&self->refusalPosted, 0);
  for (bool& warned : self->mismatchWarned) warned = false;
  self->lastBasePts = GST_CLOCK_TIME_NONE;
  return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->start(aggregator);
}

gboolean gst_masked_mix_stop(GstAggregator* aggregator) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  g_free(self->maskRow);
  self->maskRow = nullptr;
  self->maskRowSize = 0;
  g_mutex_lock(&self->shapesLock);
  for (Shape& shape : self->negotiated) shape = {};
  g_mutex_unlock(&self->shapesLock);
  return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->stop(aggregator);
}

// A pad's frame for this output, or null when it has none or does not fit (said once, until it
// fits again).
GstVideoFrame* FittingFrame(GstMaskedMix* self, int index, const Shape& output) {
  GstVideoFrame* frame = gst_video_aggregator_pad_get_prepared_frame(self->pads[index]);
  if (!frame) return nullptr;
  const Shape shape = ShapeOf(frame->info);
  if (Fits(index, shape, output)) {
    self->mismatchWarned[index] = false;
    return frame;
  }
  if (!self->mismatchWarned[index]) {
    self->mismatchWarned[index] = true;
    GST_ELEMENT_WARNING(
        self, CORE, NEGOTIATION, ("MaskedMix: Incompatible inputs"),
        ("the %s pad has %s and the base %s: the %s must have the base's "
         "width and height%s; the base passes unchanged until it does",
         kPadNames[index], shape.Describe().c_str(), output.Describe().c_str(), kPadNames[index],
         index == kMask ? " and its format or GRAY8" : " and format"));
  }
  return nullptr;
}

// A GRAY8 mask row as mask words of the base's format: a pixel at the threshold or above marks.
void GrayMaskRow(const uint8_t* gray, uint8_t* words, int width, bool yuy2, int threshold) {
  if (yuy2) {
    for (int x = 0; x < width; x += 2) {
      uint8_t* word = words + static_cast<std::ptrdiff_t>(x) * 2;
      word[0] = gray[x] >= threshold ? 0xFF : 0;
      word[1] = 0;
      word[2] = x + 1 < width && gray[x + 1] >= threshold ? 0xFF : 0;
      word[3] = 0;
    }
  } else {
    for (int x = 0; x < width; ++x) {
      std::memset(words + static_cast<std::ptrdiff_t>(x) * 4, gray[x] >= threshold ? 0xFF : 0, 4);
    }
  }
}

// The output ends with the base's last frame: once the base has ended, none for a time past
// the end of its last buffer, and none that would show its last buffer again (a live base's
// times need not fall on the output's, and its last frame would overlap one more output time).
bool PastTheBase(GstMaskedMix* self, GstBuffer* out) {
  GstAggregatorPad* base = GST_AGGREGATOR_PAD(self->pads[kBase]);
  if (!gst_aggregator_pad_is_eos(base)) return false;
  GstBuffer* last = gst_video_aggregator_pad_get_current_buffer(self->pads[kBase]);
  if (last && GST_BUFFER_PTS_IS_VALID(last) && GST_BUFFER_PTS(last) == self->lastBasePts)
    return true;
  if (!last || !GST_BUFFER_PTS_IS_VALID(last) || !GST_BUFFER_DURATION_IS_VALID(last) ||
      !GST_BUFFER_PTS_IS_VALID(out)) {
    return false;
  }
  const GstClockTime baseEnd = gst_segment_to_running_time(
      &base->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(last) + GST_BUFFER_DURATION(last));
  GstAggregatorPad* src = GST_AGGREGATOR_PAD(GST_AGGREGATOR_SRC_PAD(self));
  const GstClockTime outStart =
      gst_segment_to_running_time(&src->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(out));
  return GST_CLOCK_TIME_IS_VALID(baseEnd) && GST_CLOCK_TIME_IS_VALID(outStart) &&
         outStart >= baseEnd;
}

GstFlowReturn gst_masked_mix_aggregate_frames(GstVideoAggregator* aggregator, GstBuffer* out) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  const GstVideoInfo& info = aggregator->info;
  GstVideoFrame* base = gst_video_aggregator_pad_get_prepared_frame(self->pads[kBase]);
  const Shape output = ShapeOf(info);
  if (!base || !output.Known() || !(ShapeOf(base->info) == output)) {
    // The base's buffer is a gap, or the output follows the base's new caps from the next
    // buffer on: a gap now.
    if (base && output.Known()) gst_pad_mark_reconfigure(GST_AGGREGATOR_SRC_PAD(self));
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_GAP);
    return GST_FLOW_OK;
  }
  if (PastTheBase(self, out)) return GST_FLOW_EOS;
  if (GstBuffer* current = gst_video_aggregator_pad_get_current_buffer(self->pads[kBase]))
    self->lastBasePts = GST_BUFFER_PTS(current);
  GstVideoFrame* overlay = FittingFrame(self, kOverlay, output);
  GstVideoFrame* mask = FittingFrame(self, kMask, output);

  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, out, GST_MAP_WRITE)) {
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("maskedmix: cannot write the output buffer"),
                      (nullptr));
    return GST_FLOW_ERROR;
  }
  const int rowSize = ImageRowSize(info);
  const int width = GST_VIDEO_INFO_WIDTH(&info);
  const int height = GST_VIDEO_INFO_HEIGHT(&info);
  const bool yuy2 = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_YUY2;
  const bool gray = mask && GST_VIDEO_FRAME_FORMAT(mask) == GST_VIDEO_FORMAT_GRAY8;
  if (gray && self->maskRowSize != static_cast<gsize>(rowSize)) {
    g_free(self->maskRow);
    self->maskRow = static_cast<guint8*>(g_malloc(static_cast<gsize>(rowSize)));
    self->maskRowSize = static_cast<gsize>(rowSize);
  }
  // A controlled mask-threshold takes its value for this output's stream time.
  GstAggregatorPad* src = GST_AGGREGATOR_PAD(GST_AGGREGATOR_SRC_PAD(self));
  const GstClockTime streamTime =
      gst_segment_to_stream_time(&src->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(out));
  if (GST_CLOCK_TIME_IS_VALID(streamTime)) gst_object_sync_values(GST_OBJECT(self), streamTime);
  GST_OBJECT_LOCK(self);
  const int threshold = self->maskThreshold;
  GST_OBJECT_UNLOCK(self);

  auto* outRow = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const auto* baseRow = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(base, 0));
  const std::ptrdiff_t outPitch = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const std::ptrdiff_t basePitch = GST_VIDEO_FRAME_PLANE_STRIDE(base, 0);
  const velmor::mix::MergeRowFn merge = yuy2 ? self->kernels->yuy2 : self->kernels->rgb32;
  const uint8_t* overlayRow =
      overlay ? static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(overlay, 0)) : nullptr;
  const uint8_t* maskRow =
      mask ? static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(mask, 0)) : nullptr;
  const std::ptrdiff_t overlayPitch = overlay ? GST_VIDEO_FRAME_PLANE_STRIDE(overlay, 0) : 0;
  const std::ptrdiff_t maskPitch = mask ? GST_VIDEO_FRAME_PLANE_STRIDE(mask, 0) : 0;
  for (int y = 0; y < height; ++y) {
    std::memcpy(outRow, baseRow, static_cast<std::size_t>(rowSize));
    if (overlayRow && maskRow) {
      const uint8_t* words = maskRow;
      if (gray) {
        GrayMaskRow(maskRow, self->maskRow, width, yuy2, threshold);
        words = self->maskRow;
      }
      merge(outRow, overlayRow, words, rowSize);
      overlayRow += overlayPitch;
      maskRow += maskPitch;
    }
    outRow += outPitch;
    baseRow += basePitch;
  }
  gst_video_frame_unmap(&frame);
  return GST_FLOW_OK;
}

// No output before the base's first frame, and none after its last.
GstFlowReturn gst_masked_mix_create_output_buffer(GstVideoAggregator* aggregator, GstBuffer** out) {
  GstVideoAggregatorPad* base = AsMaskedMix(aggregator)->pads[kBase];
  if (!gst_video_aggregator_pad_has_current_buffer(base)) {
    *out = nullptr;
    return gst_aggregator_pad_is_eos(GST_AGGREGATOR_PAD(base)) ? GST_FLOW_EOS : GST_FLOW_OK;
  }
  return GST_VIDEO_AGGREGATOR_CLASS(gst_masked_mix_parent_class)
      ->create_output_buffer(aggregator, out);
}

void gst_masked_mix_set_property(GObject* object, guint id, const GValue* value,
                                 GParamSpec* pspec) {
  GstMaskedMix* self = AsMaskedMix(object);
  if (id != kPropMaskThreshold) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  self->maskThreshold = g_value_get_int(value);
  GST_OBJECT_UNLOCK(self);
}

void gst_masked_mix_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstMaskedMix* self = AsMaskedMix(object);
  if (id != kPropMaskThreshold) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  g_value_set_int(value, self->maskThreshold);
  GST_OBJECT_UNLOCK(self);
}

void gst_masked_mix_finalize(GObject* object) {
  GstMaskedMix* self = AsMaskedMix(object);
  g_free(self->maskRow);
  g_mutex_clear(&self->shapesLock);
  G_OBJECT_CLASS(gst_masked_mix_parent_class)->finalize(object);
}

void gst_masked_mix_init(GstMaskedMix* self) {
  GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);
  g_mutex_init(&self->shapesLock);
  for (int i = 0; i < kPadCount; ++i) {
    GstPadTemplate* templ = gst_element_class_get_pad_template(klass, kPadNames[i]);
    self->pads[i] = GST_VIDEO_AGGREGATOR_PAD(g_object_new(GST_TYPE_VIDEO_AGGREGATOR_PAD, "name",
                                                          kPadNames[i], "direction", GST_PAD_SINK,
                                                          "template", templ, nullptr));
    gst_element_add_pad(GST_ELEMENT(self), GST_PAD(self->pads[i]));
    gst_pad_add_probe(GST_PAD(self->pads[i]), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, RefusedCapsProbe,
                      self, nullptr);
    self->mismatchWarned[i] = false;
  }
  self->kernels = &velmor::mix::ScalarMixKernels();
  self->maskThreshold = kDefaultMaskThreshold;
  self->maskRow = nullptr;
  self->maskRowSize = 0;
  self->lastBasePts = GST_CLOCK_TIME_NONE;
  self->refusalPosted = 0;
}

#define MASKED_MIX_CAPS GST_VIDEO_CAPS_MAKE("{ YUY2, BGRx, BGRA }")
#define MASKED_MIX_MASK_CAPS GST_VIDEO_CAPS_MAKE("{ YUY2, BGRx, BGRA, GRAY8 }")

void gst_masked_mix_class_init(GstMaskedMixClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  GstAggregatorClass* aggregatorClass = GST_AGGREGATOR_CLASS(klass);
  GstVideoAggregatorClass* videoClass = GST_VIDEO_AGGREGATOR_CLASS(klass);

  objectClass->set_property = gst_masked_mix_set_property;
  objectClass->get_property = gst_masked_mix_get_property;
  objectClass->finalize = gst_masked_mix_finalize;
  g_object_class_install_property(
      objectClass, kPropMaskThreshold,
      g_param_spec_int(
          "mask-threshold", "GRAY8 mask threshold",
          "A GRAY8 mask's pixel marks when its value is at least this (255: only "
          "255 marks, as in velmor's GRAY8 mask; lower it for masks of other "
          "elements)",
          1, 255, kDefaultMaskThreshold,
          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                   GST_PARAM_MUTABLE_PLAYING | GST_PARAM_CONTROLLABLE)));

  static GstStaticPadTemplate srcTemplate =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(MASKED_MIX_CAPS));
  static GstStaticPadTemplate baseTemplate = GST_STATIC_PAD_TEMPLATE(
      "base", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MASKED_MIX_CAPS));
  static GstStaticPadTemplate overlayTemplate = GST_STATIC_PAD_TEMPLATE(
      "overlay", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MASKED_MIX_CAPS));
  static GstStaticPadTemplate maskTemplate = GST_STATIC_PAD_TEMPLATE(
      "mask", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MASKED_MIX_MASK_CAPS));
  gst_element_class_add_static_pad_template_with_gtype(elementClass, &srcTemplate,
                                                       GST_TYPE_AGGREGATOR_PAD);
  for (GstStaticPadTemplate* templ : {&baseTemplate, &overlayTemplate, &maskTemplate}) {
    gst_element_class_add_static_pad_template_with_gtype(elementClass, templ,
                                                         GST_TYPE_VIDEO_AGGREGATOR_PAD);
  }
  gst_element_class_set_static_metadata(
      elementClass, "Velmor masked mix", "Filter/Editor/Video/Compositor",
      "Replaces the base's pixels that the mask marks with the overlay's. The base decides the "
      "output's format and size; the overlay must match it, the mask must have its size. A "
      "YUY2 mask marks with the words FF 00 00 00 (left pixel), 00 00 FF 00 (right), "
      "FF 00 FF 00 (both); a BGRx/BGRA mask with any non-zero pixel; a GRAY8 mask, for either "
      "format, with pixels of mask-threshold (255) or more. Example: gst-launch-1.0 "
      "v4l2src ! videoconvert ! video/x-raw,format=YUY2 ! tee name=t t. ! queue ! mix.base "
      "videotestsrc is-live=true ! video/x-raw,format=YUY2,width=640,height=480 ! mix.overlay "
      "t. ! queue ! velmor ! mix.mask maskedmix name=mix ! videoconvert ! autovideosink",
      "The Velmor developers <https://github.com/velmor/velmor>");

  aggregatorClass->sink_query = gst_masked_mix_sink_query;
  aggregatorClass->sink_event = gst_masked_mix_sink_event;
  aggregatorClass->start = gst_masked_mix_start;
  aggregatorClass->stop = gst_masked_mix_stop;
  videoClass->update_caps = gst_masked_mix_update_caps;
  videoClass->create_output_buffer = gst_masked_mix_create_output_buffer;
  videoClass->aggregate_frames = gst_masked_mix_aggregate_frames;
}

}  // namespace

gboolean RegisterMaskedMix(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(maskedmix_debug, "maskedmix", 0, "Velmor masked mix");
  return gst_element_register(plugin, "maskedmix", GST_RANK_NONE, gst_masked_mix_get_type());
}

}  // namespace velmor::gst
