// maskedmix: three sink pads, base, overlay and mask, lined up by their timestamps
// (GstVideoAggregator), all of one format (YUY2, or BGRx/BGRA for RGB32) and one size. Each
// output buffer comes from the pool, holds the base frame, and gets the overlay's pixels where
// the mask marks them, by MaskedMix's rules. An overlay or mask that has no frame for an output
// time (it ended, or has not begun) changes nothing: the base passes unchanged. The output
// starts with the base's first frame and ends after its last.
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

struct GstMaskedMix {
  GstVideoAggregator parent;
  GstVideoAggregatorPad* pads[kPadCount];  // base, overlay, mask; owned by the element
  const velmor::mix::MixKernels* kernels;
  gint refusalPosted;  // a caps refusal is on the bus already (upstream retries its caps)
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

int PadIndex(GstMaskedMix* self, GstAggregatorPad* pad) {
  for (int i = 0; i < kPadCount; ++i) {
    if (GST_AGGREGATOR_PAD(self->pads[i]) == pad) return i;
  }
  return -1;
}

// The shapes the pads have now; with `index` >= 0, that pad's as `offered` instead.
void CurrentShapes(GstMaskedMix* self, Shape (&shapes)[kPadCount], int index = -1,
                   const Shape& offered = {}) {
  GST_OBJECT_LOCK(self);
  for (int i = 0; i < kPadCount; ++i) shapes[i] = ShapeOf(self->pads[i]->info);
  GST_OBJECT_UNLOCK(self);
  if (index >= 0) shapes[index] = offered;
}

bool ShapesAgree(const Shape (&shapes)[kPadCount]) {
  const Shape* first = nullptr;
  for (const Shape& shape : shapes) {
    if (!shape.Known()) continue;
    if (!first)
      first = &shape;
    else if (!(shape == *first))
      return false;
  }
  return true;
}

bool FirstRefusal(GstMaskedMix* self) {
  return g_atomic_int_compare_and_exchange(&self->refusalPosted, 0, 1);
}

void PostIncompatible(GstMaskedMix* self, const Shape (&shapes)[kPadCount]) {
  if (!FirstRefusal(self)) return;
  std::string detail = "base, overlay and mask must have the same format, width and height:";
  for (int i = 0; i < kPadCount; ++i) {
    detail += std::string(i ? ";" : "") + " " + kPadNames[i] + " " + shapes[i].Describe();
  }
  GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("MaskedMix: Incompatible inputs"),
                    ("%s", detail.c_str()));
}

// Checks caps offered to one pad; posts the reason on the bus when they cannot be taken.
bool CheckOffer(GstMaskedMix* self, GstAggregatorPad* pad, GstCaps* caps) {
  const int index = PadIndex(self, pad);
  GstVideoInfo info;
  if (index < 0 || !gst_caps_is_fixed(caps) || !gst_video_info_from_caps(&info, caps) ||
      !IsMixFormat(GST_VIDEO_INFO_FORMAT(&info))) {
    if (!FirstRefusal(self)) return false;
    gchar* offered = gst_caps_to_string(caps);
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("MaskedMix: RGB32 or YUY2 data only"),
                      ("maskedmix takes video/x-raw in YUY2, BGRx or BGRA and its %s pad was "
                       "offered %s; convert it first, for example with videoconvert",
                       GST_PAD_NAME(pad), offered));
    g_free(offered);
    return false;
  }
  Shape shapes[kPadCount];
  CurrentShapes(self, shapes, index, ShapeOf(info));
  if (!ShapesAgree(shapes)) {
    PostIncompatible(self, shapes);
    return false;
  }
  return true;
}

// Caps a pad can take: its template, narrowed to the format and size of the pads already set
// and to what downstream takes (at any frame rate: the aggregator converts the rate).
GstCaps* PadCaps(GstMaskedMix* self, GstAggregatorPad* pad, GstCaps* filter) {
  GstCaps* caps = gst_pad_get_pad_template_caps(GST_PAD(pad));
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
  const int index = PadIndex(self, pad);
  Shape shapes[kPadCount];
  CurrentShapes(self, shapes);
  for (int i = 0; i < kPadCount; ++i) {
    if (i == index || !shapes[i].Known()) continue;
    GstCaps* same = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, gst_video_format_to_string(shapes[i].format),
        "width", G_TYPE_INT, shapes[i].width, "height", G_TYPE_INT, shapes[i].height, nullptr);
    GstCaps* narrowed = gst_caps_intersect(caps, same);
    gst_caps_unref(caps);
    gst_caps_unref(same);
    caps = narrowed;
    break;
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
      gst_query_set_accept_caps_result(query, CheckOffer(self, pad, caps));
      return TRUE;
    }
    default:
      return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->sink_query(aggregator, pad, query);
  }
}

gboolean gst_masked_mix_sink_event(GstAggregator* aggregator, GstAggregatorPad* pad,
                                   GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    // Checked again here: two pads can be offered caps at the same time.
    if (!CheckOffer(AsMaskedMix(aggregator), pad, caps)) {
      gst_event_unref(event);
      return FALSE;
    }
  }
  return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->sink_event(aggregator, pad, event);
}

// The output's format and size are the inputs'; the base class settles the frame rate.
GstCaps* gst_masked_mix_update_caps(GstVideoAggregator* aggregator, GstCaps* caps) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  Shape shapes[kPadCount];
  CurrentShapes(self, shapes);
  if (!ShapesAgree(shapes)) {
    PostIncompatible(self, shapes);
    return gst_caps_new_empty();
  }
  for (const Shape& shape : shapes) {
    if (!shape.Known()) continue;
    GstCaps* same = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, gst_video_format_to_string(shape.format), "width",
        G_TYPE_INT, shape.width, "height", G_TYPE_INT, shape.height, nullptr);
    GstCaps* result = gst_caps_intersect(caps, same);
    gst_caps_unref(same);
    return result;
  }
  return gst_caps_ref(caps);
}

gboolean gst_masked_mix_start(GstAggregator* aggregator) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  self->kernels = &velmor::mix::SelectMixKernels(CpuFlags());
  GST_INFO_OBJECT(self, "kernels: %s", self->kernels->name);
  g_atomic_int_set(&self->refusalPosted, 0);
  return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->start(aggregator);
}

bool SameShape(const GstVideoFrame* frame, const GstVideoInfo& info) {
  return ShapeOf(frame->info) == ShapeOf(info);
}

GstFlowReturn gst_masked_mix_aggregate_frames(GstVideoAggregator* aggregator, GstBuffer* out) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  GstVideoFrame* base = gst_video_aggregator_pad_get_prepared_frame(self->pads[0]);
  GstVideoFrame* overlay = gst_video_aggregator_pad_get_prepared_frame(self->pads[1]);
  GstVideoFrame* mask = gst_video_aggregator_pad_get_prepared_frame(self->pads[2]);
  if (!base) {
    // The base's buffer is a gap: so is the output.
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_GAP);
    return GST_FLOW_OK;
  }
  const GstVideoInfo& info = aggregator->info;
  if (!SameShape(base, info) || (overlay && !SameShape(overlay, info)) ||
      (mask && !SameShape(mask, info))) {
    return GST_FLOW_NOT_NEGOTIATED;
  }

  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, out, GST_MAP_WRITE)) {
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("maskedmix: cannot write the output buffer"),
                      (nullptr));
    return GST_FLOW_ERROR;
  }
  const int rowSize = ImageRowSize(info);
  const int height = GST_VIDEO_INFO_HEIGHT(&info);
  auto* outRow = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const auto* baseRow = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(base, 0));
  const std::ptrdiff_t outPitch = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const std::ptrdiff_t basePitch = GST_VIDEO_FRAME_PLANE_STRIDE(base, 0);
  const velmor::mix::MergeRowFn merge = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_YUY2
                                            ? self->kernels->yuy2
                                            : self->kernels->rgb32;
  const uint8_t* overlayRow =
      overlay ? static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(overlay, 0)) : nullptr;
  const uint8_t* maskRow =
      mask ? static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(mask, 0)) : nullptr;
  const std::ptrdiff_t overlayPitch = overlay ? GST_VIDEO_FRAME_PLANE_STRIDE(overlay, 0) : 0;
  const std::ptrdiff_t maskPitch = mask ? GST_VIDEO_FRAME_PLANE_STRIDE(mask, 0) : 0;
  for (int y = 0; y < height; ++y) {
    std::memcpy(outRow, baseRow, static_cast<std::size_t>(rowSize));
    if (overlayRow && maskRow) {
      merge(outRow, overlayRow, maskRow, rowSize);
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
  GstVideoAggregatorPad* base = AsMaskedMix(aggregator)->pads[0];
  if (!gst_video_aggregator_pad_has_current_buffer(base)) {
    *out = nullptr;
    return gst_aggregator_pad_is_eos(GST_AGGREGATOR_PAD(base)) ? GST_FLOW_EOS : GST_FLOW_OK;
  }
  return GST_VIDEO_AGGREGATOR_CLASS(gst_masked_mix_parent_class)
      ->create_output_buffer(aggregator, out);
}

void gst_masked_mix_init(GstMaskedMix* self) {
  GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);
  for (int i = 0; i < kPadCount; ++i) {
    GstPadTemplate* templ = gst_element_class_get_pad_template(klass, kPadNames[i]);
    self->pads[i] = GST_VIDEO_AGGREGATOR_PAD(g_object_new(GST_TYPE_VIDEO_AGGREGATOR_PAD, "name",
                                                          kPadNames[i], "direction", GST_PAD_SINK,
                                                          "template", templ, nullptr));
    gst_element_add_pad(GST_ELEMENT(self), GST_PAD(self->pads[i]));
  }
  self->kernels = &velmor::mix::ScalarMixKernels();
  self->refusalPosted = 0;
}

#define MASKED_MIX_CAPS GST_VIDEO_CAPS_MAKE("{ YUY2, BGRx, BGRA }")

void gst_masked_mix_class_init(GstMaskedMixClass* klass) {
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  GstAggregatorClass* aggregatorClass = GST_AGGREGATOR_CLASS(klass);
  GstVideoAggregatorClass* videoClass = GST_VIDEO_AGGREGATOR_CLASS(klass);

  static GstStaticPadTemplate srcTemplate =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(MASKED_MIX_CAPS));
  static GstStaticPadTemplate baseTemplate = GST_STATIC_PAD_TEMPLATE(
      "base", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MASKED_MIX_CAPS));
  static GstStaticPadTemplate overlayTemplate = GST_STATIC_PAD_TEMPLATE(
      "overlay", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MASKED_MIX_CAPS));
  static GstStaticPadTemplate maskTemplate = GST_STATIC_PAD_TEMPLATE(
      "mask", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MASKED_MIX_CAPS));
  gst_element_class_add_static_pad_template_with_gtype(elementClass, &srcTemplate,
                                                       GST_TYPE_AGGREGATOR_PAD);
  for (GstStaticPadTemplate* templ : {&baseTemplate, &overlayTemplate, &maskTemplate}) {
    gst_element_class_add_static_pad_template_with_gtype(elementClass, templ,
                                                         GST_TYPE_VIDEO_AGGREGATOR_PAD);
  }
  gst_element_class_set_static_metadata(
      elementClass, "Velmor masked mix", "Filter/Editor/Video/Compositor",
      "Replaces the base's pixels that the mask marks with the overlay's (YUY2: mask words "
      "FF 00 00 00, 00 00 FF 00, FF 00 FF 00; BGRx/BGRA: any non-zero pixel)",
      "Velmor");

  aggregatorClass->sink_query = gst_masked_mix_sink_query;
  aggregatorClass->sink_event = gst_masked_mix_sink_event;
  aggregatorClass->start = gst_masked_mix_start;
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
