// SPDX-License-Identifier: MIT
// maskedmix: three sink pads, base, overlay and mask, on GstAggregator. The base drives: every
// base buffer gives one output buffer with its times, in the base's format (YUY2, or BGRx/BGRA
// for RGB32) and size; the overlay and mask each give the frame whose running time covers the
// base's (the latest that starts at or before it). Each pad negotiates and renegotiates on its
// own. The output holds the base frame with the overlay's pixels where the mask marks them, by
// MaskedMix's rules: a mask in the base's format as MaskedMix reads it, or a GRAY8 mask for
// either format whose pixels at mask-threshold (255 unless set) or above mark. An overlay or
// mask that has no frame for a base frame (it ended, or has not begun), or that does not match
// the base (a warning says so), changes nothing: the base passes unchanged. The output ends
// with the base's last frame. Under QoS, base frames too late to be shown are dropped whole.
#include <gst/base/gstaggregator.h>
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

// A sink pad of maskedmix. It has no properties of its own: nothing about a pad can be chosen.
// Under the pad's object lock: the caps of the buffers now queued (a caps event is taken in
// order with the buffers, so they hold from the next buffer on), and, for the overlay and mask,
// the buffer in use with the video info it came with and the running time it ends at. The
// aggregator's thread writes them; caps queries from upstream and a flush of the pad alone read or
// drop them from other threads.
struct GstMaskedMixPad {
  GstAggregatorPad parent;
  GstCaps* caps;
  GstVideoInfo info;
  GstBuffer* held;
  GstVideoInfo heldInfo;
  GstClockTime heldEnd;
  bool mismatchWarned;  // the aggregator's thread only
};

struct GstMaskedMixPadClass {
  GstAggregatorPadClass parent;
};

struct GstMaskedMix {
  GstAggregator parent;
  GstMaskedMixPad* pads[kPadCount];  // base, overlay, mask; owned by the element
  const velmor::mix::MixKernels* kernels;
  int maskThreshold;  // under the object lock
  // The aggregator's thread only: the output's video info (the negotiated src caps), and a GRAY8
  // mask row as mask words of the base's format.
  GstVideoInfo outInfo;
  guint8* maskRow;
  gsize maskRowSize;
  gint refusalPosted;  // a caps refusal is on the bus already (upstream retries its caps)
  // QoS: base frames that start before qosEarliest (running time) are too late to be shown and
  // are dropped; qosEarliest and qosProportion are under the object lock, the counts are the
  // aggregator thread's.
  GstClockTime qosEarliest;
  gdouble qosProportion;
  guint64 processed;
  guint64 dropped;
};

struct GstMaskedMixClass {
  GstAggregatorClass parent;
};

// GObject's type macros cast our functions C-style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(GstMaskedMixPad, gst_masked_mix_pad, GST_TYPE_AGGREGATOR_PAD)
G_DEFINE_TYPE(GstMaskedMix, gst_masked_mix, GST_TYPE_AGGREGATOR)
#pragma GCC diagnostic pop

GstMaskedMix* AsMaskedMix(gpointer object) {
  return reinterpret_cast<GstMaskedMix*>(object);
}

GstMaskedMixPad* AsMixPad(gpointer object) {
  return reinterpret_cast<GstMaskedMixPad*>(object);
}

GstAggregatorPad* AsAggregatorPad(GstMaskedMixPad* pad) {
  return GST_AGGREGATOR_PAD(pad);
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

// The shape of the buffers a pad has queued, and (optionally) their caps.
Shape QueuedShape(GstMaskedMixPad* pad, GstCaps** caps = nullptr) {
  GST_OBJECT_LOCK(pad);
  const Shape shape = ShapeOf(pad->info);
  if (caps) *caps = pad->caps ? gst_caps_ref(pad->caps) : nullptr;
  GST_OBJECT_UNLOCK(pad);
  return shape;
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
bool Acceptable(GstMaskedMix* self, GstPad* pad, GstCaps* caps) {
  const int index = PadIndex(self, pad);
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
  if (Acceptable(self, pad, caps)) return GST_PAD_PROBE_OK;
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

// Caps a pad can take: its template, for the base narrowed to what downstream takes (the output
// has the base's caps). The overlay and mask prefer the base's size (and the overlay its
// format) but take any, at any frame rate: a pad renegotiates on its own.
GstCaps* PadCaps(GstMaskedMix* self, GstAggregatorPad* pad, GstCaps* filter) {
  GstCaps* caps = gst_pad_get_pad_template_caps(GST_PAD(pad));
  const int index = PadIndex(self, GST_PAD(pad));
  if (index == kBase) {
    GstCaps* downstream = gst_pad_peer_query_caps(GST_AGGREGATOR_SRC_PAD(self), nullptr);
    if (downstream) {
      GstCaps* both = gst_caps_intersect(caps, downstream);
      gst_caps_unref(caps);
      gst_caps_unref(downstream);
      caps = both;
    }
  } else {
    const Shape base = QueuedShape(self->pads[kBase]);
    if (base.Known()) {
      GstCaps* like = ShapeCaps(base, index == kMask);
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
      gst_query_set_accept_caps_result(query, Acceptable(self, GST_PAD(pad), caps));
      return TRUE;
    }
    default:
      return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->sink_query(aggregator, pad, query);
  }
}

// A caps event reaches here in order with the pad's buffers: its caps hold from the next buffer
// on. New caps on the base renegotiate the output before that buffer.
gboolean gst_masked_mix_sink_event(GstAggregator* aggregator, GstAggregatorPad* aggregatorPad,
                                   GstEvent* event) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) {
    return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)
        ->sink_event(aggregator, aggregatorPad, event);
  }
  GstMaskedMix* self = AsMaskedMix(aggregator);
  GstMaskedMixPad* pad = AsMixPad(aggregatorPad);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstVideoInfo info;
  const bool parsed = gst_video_info_from_caps(&info, caps);
  if (parsed) {
    GST_OBJECT_LOCK(pad);
    gst_caps_replace(&pad->caps, caps);
    pad->info = info;
    GST_OBJECT_UNLOCK(pad);
    if (pad == self->pads[kBase]) gst_pad_mark_reconfigure(GST_AGGREGATOR_SRC_PAD(self));
  }
  gst_event_unref(event);
  return parsed;
}

// The output has the base's caps (format, size, frame rate and the rest), as downstream takes
// them.
GstFlowReturn gst_masked_mix_update_src_caps(GstAggregator* aggregator, GstCaps* downstream,
                                             GstCaps** result) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  GstCaps* base = nullptr;
  QueuedShape(self->pads[kBase], &base);
  *result = nullptr;
  if (!base) return GST_AGGREGATOR_FLOW_NEED_DATA;
  *result = gst_caps_intersect(downstream, base);
  if (gst_caps_is_empty(*result)) {
    gchar* offered = gst_caps_to_string(base);
    GST_ELEMENT_ERROR(
        self, CORE, NEGOTIATION, (nullptr),
        ("the output has the base's caps, %s, which downstream does not take", offered));
    g_free(offered);
    gst_caps_unref(*result);
    *result = nullptr;
    gst_caps_unref(base);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  gst_caps_unref(base);
  return GST_FLOW_OK;
}

gboolean gst_masked_mix_negotiated_src_caps(GstAggregator* aggregator, GstCaps* caps) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  GST_DEBUG_OBJECT(self, "output caps %" GST_PTR_FORMAT, static_cast<void*>(caps));
  return gst_video_info_from_caps(&self->outInfo, caps);
}

// Output buffers come from a video buffer pool: downstream's if it offers one, else our own.
gboolean gst_masked_mix_decide_allocation(GstAggregator*, GstQuery* query) {
  GstCaps* caps = nullptr;
  gst_query_parse_allocation(query, &caps, nullptr);
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps)) return FALSE;
  GstBufferPool* pool = nullptr;
  guint size = static_cast<guint>(GST_VIDEO_INFO_SIZE(&info));
  guint min = 0;
  guint max = 0;
  const bool offered = gst_query_get_n_allocation_pools(query) > 0;
  if (offered) {
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    size = MAX(size, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)));
  }
  if (!pool) pool = gst_video_buffer_pool_new();
  GstAllocator* allocator = nullptr;
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  if (gst_query_get_n_allocation_params(query) > 0)
    gst_query_parse_nth_allocation_param(query, 0, &allocator, &params);
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, size, min, max);
  gst_buffer_pool_config_set_allocator(config, allocator, &params);
  if (gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr))
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  bool configured = gst_buffer_pool_set_config(pool, config);
  if (!configured) {
    // The pool changed the settings: take its own if they still hold a frame.
    config = gst_buffer_pool_get_config(pool);
    configured = gst_buffer_pool_config_validate_params(config, caps, size, min, max) &&
                 gst_buffer_pool_set_config(pool, config);
    if (!configured) gst_structure_free(config);
  }
  if (configured) {
    if (offered)
      gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    else
      gst_query_add_allocation_pool(query, pool, size, min, max);
  }
  if (allocator) gst_object_unref(allocator);
  gst_object_unref(pool);
  return configured;
}

// A buffer wholly outside its pad's segment is dropped before anything sees it.
GstBuffer* gst_masked_mix_clip(GstAggregator*, GstAggregatorPad* pad, GstBuffer* buffer) {
  if (!GST_BUFFER_PTS_IS_VALID(buffer) || pad->segment.format != GST_FORMAT_TIME) return buffer;
  const GstClockTime start = GST_BUFFER_PTS(buffer);
  const GstClockTime end = GST_BUFFER_DURATION_IS_VALID(buffer)
                               ? start + GST_BUFFER_DURATION(buffer)
                               : GST_CLOCK_TIME_NONE;
  if (gst_segment_clip(&pad->segment, GST_FORMAT_TIME, start, end, nullptr, nullptr)) return buffer;
  gst_buffer_unref(buffer);
  return nullptr;
}

// A buffer's start and end in its pad's running time (none where it has no time stamp).
void RunningTimes(GstAggregatorPad* pad, GstBuffer* buffer, GstClockTime* start,
                  GstClockTime* end) {
  *start = GST_CLOCK_TIME_NONE;
  *end = GST_CLOCK_TIME_NONE;
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return;
  GST_OBJECT_LOCK(pad);
  *start = gst_segment_to_running_time(&pad->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
    *end = gst_segment_to_running_time(&pad->segment, GST_FORMAT_TIME,
                                       GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer));
  }
  GST_OBJECT_UNLOCK(pad);
}

// Live, the aggregator waits for the base's next buffer until its running time plus the
// latency; with no base buffer there is nothing to wait for but data.
GstClockTime gst_masked_mix_get_next_time(GstAggregator* aggregator) {
  GstAggregatorPad* base = AsAggregatorPad(AsMaskedMix(aggregator)->pads[kBase]);
  GstBuffer* buffer = gst_aggregator_pad_peek_buffer(base);
  if (!buffer) return GST_CLOCK_TIME_NONE;
  GstClockTime start = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;
  RunningTimes(base, buffer, &start, &end);
  gst_buffer_unref(buffer);
  return start;
}

void DropHeld(GstMaskedMixPad* pad) {
  GST_OBJECT_LOCK(pad);
  gst_buffer_replace(&pad->held, nullptr);
  pad->heldEnd = GST_CLOCK_TIME_NONE;
  GST_OBJECT_UNLOCK(pad);
}

enum class Pick { kReady, kNeedData };

// Makes the overlay or mask hold the frame for a base frame starting at `baseStart` (running
// time): the latest buffer that starts at or before it. Its frame is used while it lasts, and
// after that until a newer one comes, except after the pad's end. Without live timing the
// aggregator waits for the next buffer when the held one ends before `baseStart`; once the
// deadline of a live base frame has passed (`timeout`), the held frame is used as it is.
Pick PickFrame(GstMaskedMixPad* pad, GstClockTime baseStart, bool timeout) {
  GstAggregatorPad* aggregatorPad = AsAggregatorPad(pad);
  bool later = false;  // a buffer starting after the base frame is queued
  while (GstBuffer* head = gst_aggregator_pad_peek_buffer(aggregatorPad)) {
    GstClockTime start;
    GstClockTime end;
    RunningTimes(aggregatorPad, head, &start, &end);
    gst_buffer_unref(head);
    if (GST_CLOCK_TIME_IS_VALID(baseStart) && GST_CLOCK_TIME_IS_VALID(start) && start > baseStart) {
      later = true;
      break;
    }
    GstBuffer* taken = gst_aggregator_pad_pop_buffer(aggregatorPad);
    GST_OBJECT_LOCK(pad);
    gst_buffer_replace(&pad->held, nullptr);
    pad->held = taken;
    pad->heldInfo = pad->info;
    pad->heldEnd = end;
    GST_OBJECT_UNLOCK(pad);
    // A base buffer without a time stamp takes the buffers of the others one by one.
    if (!GST_CLOCK_TIME_IS_VALID(baseStart)) return Pick::kReady;
  }
  if (later) return Pick::kReady;
  GST_OBJECT_LOCK(pad);
  const bool lasts = pad->held && GST_CLOCK_TIME_IS_VALID(baseStart) &&
                     GST_CLOCK_TIME_IS_VALID(pad->heldEnd) && pad->heldEnd > baseStart;
  GST_OBJECT_UNLOCK(pad);
  if (lasts) return Pick::kReady;
  if (gst_aggregator_pad_is_eos(aggregatorPad)) {
    DropHeld(pad);
    return Pick::kReady;
  }
  return timeout ? Pick::kReady : Pick::kNeedData;
}

// A pad's held frame mapped for reading, with the video info its buffer came with.
struct HeldFrame {
  GstVideoFrame frame;
  bool mapped = false;
};

// Maps the overlay's or mask's held frame when it fits the output; a pad that does not fit is
// named in a warning once, until it fits again.
void MapHeld(GstMaskedMix* self, int index, const Shape& output, HeldFrame* held) {
  GstMaskedMixPad* pad = self->pads[index];
  GST_OBJECT_LOCK(pad);
  GstBuffer* buffer = pad->held ? gst_buffer_ref(pad->held) : nullptr;
  GstVideoInfo info = pad->heldInfo;
  GST_OBJECT_UNLOCK(pad);
  if (!buffer) return;
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP) || !info.finfo) {
    gst_buffer_unref(buffer);
    return;
  }
  const Shape shape = ShapeOf(info);
  if (!Fits(index, shape, output)) {
    if (!pad->mismatchWarned) {
      pad->mismatchWarned = true;
      GST_ELEMENT_WARNING(
          self, CORE, NEGOTIATION, ("MaskedMix: Incompatible inputs"),
          ("the %s pad has %s and the base %s: the %s must have the base's "
           "width and height%s; the base passes unchanged until it does",
           kPadNames[index], shape.Describe().c_str(), output.Describe().c_str(), kPadNames[index],
           index == kMask ? " and its format or GRAY8" : " and format"));
    }
    gst_buffer_unref(buffer);
    return;
  }
  pad->mismatchWarned = false;
  held->mapped = gst_video_frame_map(&held->frame, &info, buffer, GST_MAP_READ);
  if (!held->mapped) GST_WARNING_OBJECT(pad, "cannot read the %s frame", kPadNames[index]);
  gst_buffer_unref(buffer);  // a mapped frame keeps its own reference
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

// The output frame: the base's rows, merged with the overlay's where both it and the mask have
// a frame.
void Merge(GstMaskedMix* self, GstVideoFrame* out, const GstVideoFrame& base,
           const HeldFrame& overlay, const HeldFrame& mask, int threshold) {
  const GstVideoInfo& info = self->outInfo;
  const int rowSize = ImageRowSize(info);
  const int width = GST_VIDEO_INFO_WIDTH(&info);
  const int height = GST_VIDEO_INFO_HEIGHT(&info);
  const bool yuy2 = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_YUY2;
  const bool merging = overlay.mapped && mask.mapped;
  const bool gray = merging && GST_VIDEO_FRAME_FORMAT(&mask.frame) == GST_VIDEO_FORMAT_GRAY8;
  if (gray && self->maskRowSize != static_cast<gsize>(rowSize)) {
    g_free(self->maskRow);
    self->maskRow = static_cast<guint8*>(g_malloc(static_cast<gsize>(rowSize)));
    self->maskRowSize = static_cast<gsize>(rowSize);
  }
  auto* outRow = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0));
  const auto* baseRow = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&base, 0));
  const std::ptrdiff_t outPitch = GST_VIDEO_FRAME_PLANE_STRIDE(out, 0);
  const std::ptrdiff_t basePitch = GST_VIDEO_FRAME_PLANE_STRIDE(&base, 0);
  const velmor::mix::MergeRowFn merge = yuy2 ? self->kernels->yuy2 : self->kernels->rgb32;
  const uint8_t* overlayRow =
      merging ? static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&overlay.frame, 0))
              : nullptr;
  const uint8_t* maskRow =
      merging ? static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mask.frame, 0)) : nullptr;
  const std::ptrdiff_t overlayPitch = merging ? GST_VIDEO_FRAME_PLANE_STRIDE(&overlay.frame, 0) : 0;
  const std::ptrdiff_t maskPitch = merging ? GST_VIDEO_FRAME_PLANE_STRIDE(&mask.frame, 0) : 0;
  for (int y = 0; y < height; ++y) {
    std::memcpy(outRow, baseRow, static_cast<std::size_t>(rowSize));
    if (merging) {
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
}

GstFlowReturn AcquireOutput(GstMaskedMix* self, GstBuffer** out) {
  GstBufferPool* pool = gst_aggregator_get_buffer_pool(GST_AGGREGATOR(self));
  if (!pool) {
    *out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&self->outInfo), nullptr);
    return *out ? GST_FLOW_OK : GST_FLOW_ERROR;
  }
  GstFlowReturn result = GST_FLOW_OK;
  if (!gst_buffer_pool_is_active(pool) && !gst_buffer_pool_set_active(pool, TRUE)) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("maskedmix: cannot start its buffer pool"),
                      (nullptr));
    result = GST_FLOW_ERROR;
  } else {
    result = gst_buffer_pool_acquire_buffer(pool, out, nullptr);
  }
  gst_object_unref(pool);
  return result;
}

void ResetQos(GstMaskedMix* self) {
  GST_OBJECT_LOCK(self);
  self->qosEarliest = GST_CLOCK_TIME_NONE;
  self->qosProportion = 1.0;
  GST_OBJECT_UNLOCK(self);
}

// A late sink's QoS: what starts before the late buffer's time plus twice its lateness cannot be
// shown in time (as GstBaseTransform reckons it). The event also goes upstream, where the
// inputs' own elements may skip work: the output's running times are the base's.
gboolean gst_masked_mix_src_event(GstAggregator* aggregator, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_QOS) {
    GstMaskedMix* self = AsMaskedMix(aggregator);
    GstQOSType type;
    gdouble proportion;
    GstClockTimeDiff diff;
    GstClockTime timestamp;
    gst_event_parse_qos(event, &type, &proportion, &diff, &timestamp);
    if (type != GST_QOS_TYPE_THROTTLE && GST_CLOCK_TIME_IS_VALID(timestamp)) {
      GST_OBJECT_LOCK(self);
      self->qosProportion = proportion;
      if (diff > 0)
        self->qosEarliest = timestamp + 2 * static_cast<GstClockTime>(diff);
      else
        self->qosEarliest = timestamp > static_cast<GstClockTime>(-diff)
                                ? timestamp - static_cast<GstClockTime>(-diff)
                                : 0;
      GST_OBJECT_UNLOCK(self);
    }
  }
  return GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class)->src_event(aggregator, event);
}

// Whether QoS drops the base frame that starts at `start` (running time); a drop is posted as
// GStreamer's qos message.
bool DroppedForQos(GstMaskedMix* self, GstClockTime start, GstClockTime pts,
                   GstClockTime streamTime, GstClockTime duration) {
  ++self->processed;
  GST_OBJECT_LOCK(self);
  const GstClockTime earliest = self->qosEarliest;
  const gdouble proportion = self->qosProportion;
  GST_OBJECT_UNLOCK(self);
  if (!GST_CLOCK_TIME_IS_VALID(start) || !GST_CLOCK_TIME_IS_VALID(earliest) || start > earliest)
    return false;
  ++self->dropped;
  const bool live = GST_CLOCK_TIME_IS_VALID(gst_aggregator_get_latency(GST_AGGREGATOR(self)));
  GstMessage* message =
      gst_message_new_qos(GST_OBJECT(self), live, start, streamTime, pts, duration);
  gst_message_set_qos_values(message, static_cast<gint64>(earliest - start), proportion, 1000000);
  gst_message_set_qos_stats(message, GST_FORMAT_BUFFERS, self->processed, self->dropped);
  gst_element_post_message(GST_ELEMENT(self), message);
  return true;
}

// One output buffer for the base's next buffer, at its running time in the output's segment.
GstFlowReturn gst_masked_mix_aggregate(GstAggregator* aggregator, gboolean timeout) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  GstAggregatorPad* basePad = AsAggregatorPad(self->pads[kBase]);
  GstBuffer* base = gst_aggregator_pad_peek_buffer(basePad);
  if (!base)
    return gst_aggregator_pad_is_eos(basePad) ? GST_FLOW_EOS : GST_AGGREGATOR_FLOW_NEED_DATA;
  GstClockTime baseStart;
  GstClockTime baseEnd;
  RunningTimes(basePad, base, &baseStart, &baseEnd);
  for (int index : {kOverlay, kMask}) {
    if (PickFrame(self->pads[index], baseStart, timeout) == Pick::kNeedData) {
      gst_buffer_unref(base);
      return GST_AGGREGATOR_FLOW_NEED_DATA;
    }
  }
  gst_buffer_unref(base);
  base = gst_aggregator_pad_pop_buffer(basePad);
  if (!base) return GST_AGGREGATOR_FLOW_NEED_DATA;  // flushed meanwhile

  GST_OBJECT_LOCK(self);
  GstSegment* segment = &GST_AGGREGATOR_PAD(GST_AGGREGATOR_SRC_PAD(self))->segment;
  const GstClockTime pts =
      GST_CLOCK_TIME_IS_VALID(baseStart)
          ? gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, baseStart)
          : GST_CLOCK_TIME_NONE;
  const GstClockTime end =
      GST_CLOCK_TIME_IS_VALID(baseEnd)
          ? gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, baseEnd)
          : GST_CLOCK_TIME_NONE;
  const GstClockTime duration =
      GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(end) && end >= pts
          ? end - pts
          : GST_BUFFER_DURATION(base);
  if (GST_CLOCK_TIME_IS_VALID(end))
    segment->position = end;
  else if (GST_CLOCK_TIME_IS_VALID(pts))
    segment->position = pts;
  const GstClockTime streamTime = GST_CLOCK_TIME_IS_VALID(pts)
                                      ? gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts)
                                      : GST_CLOCK_TIME_NONE;
  GST_OBJECT_UNLOCK(self);
  if (DroppedForQos(self, baseStart, pts, streamTime, duration)) {
    gst_buffer_unref(base);
    return GST_FLOW_OK;
  }
  // A controlled mask-threshold takes its value for this output's stream time.
  if (GST_CLOCK_TIME_IS_VALID(streamTime)) gst_object_sync_values(GST_OBJECT(self), streamTime);
  GST_OBJECT_LOCK(self);
  const int threshold = self->maskThreshold;
  GST_OBJECT_UNLOCK(self);

  GstVideoInfo baseInfo;
  GST_OBJECT_LOCK(self->pads[kBase]);
  baseInfo = self->pads[kBase]->info;
  GST_OBJECT_UNLOCK(self->pads[kBase]);
  const Shape output = ShapeOf(self->outInfo);
  if (!output.Known() || !(ShapeOf(baseInfo) == output)) {
    // The output follows the base's caps before each base buffer; it failed to.
    gst_buffer_unref(base);
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, (nullptr),
                      ("the output has %s and the base %s", output.Describe().c_str(),
                       ShapeOf(baseInfo).Describe().c_str()));
    return GST_FLOW_NOT_NEGOTIATED;
  }

  GstBuffer* out = nullptr;
  GstFlowReturn result = AcquireOutput(self, &out);
  if (result != GST_FLOW_OK) {
    gst_buffer_unref(base);
    return result;
  }
  GST_BUFFER_PTS(out) = pts;
  GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(out) = duration;
  if (GST_BUFFER_FLAG_IS_SET(base, GST_BUFFER_FLAG_GAP)) {
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_GAP);
  } else {
    GstVideoFrame baseFrame;
    GstVideoFrame outFrame;
    if (!gst_video_frame_map(&baseFrame, &baseInfo, base, GST_MAP_READ)) {
      GST_ELEMENT_ERROR(self, STREAM, FAILED, ("maskedmix: cannot read the base frame"), (nullptr));
      gst_buffer_unref(out);
      gst_buffer_unref(base);
      return GST_FLOW_ERROR;
    }
    if (!gst_video_frame_map(&outFrame, &self->outInfo, out, GST_MAP_WRITE)) {
      GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("maskedmix: cannot write the output buffer"),
                        (nullptr));
      gst_video_frame_unmap(&baseFrame);
      gst_buffer_unref(out);
      gst_buffer_unref(base);
      return GST_FLOW_ERROR;
    }
    HeldFrame overlay;
    HeldFrame mask;
    MapHeld(self, kOverlay, output, &overlay);
    MapHeld(self, kMask, output, &mask);
    Merge(self, &outFrame, baseFrame, overlay, mask, threshold);
    if (overlay.mapped) gst_video_frame_unmap(&overlay.frame);
    if (mask.mapped) gst_video_frame_unmap(&mask.frame);
    gst_video_frame_unmap(&outFrame);
    gst_video_frame_unmap(&baseFrame);
  }
  gst_buffer_unref(base);
  gst_aggregator_selected_samples(aggregator, pts, GST_CLOCK_TIME_NONE, duration, nullptr);
  return gst_aggregator_finish_buffer(aggregator, out);
}

// After a flushing seek, QoS starts afresh.
GstFlowReturn gst_masked_mix_flush(GstAggregator* aggregator) {
  ResetQos(AsMaskedMix(aggregator));
  GstAggregatorClass* parent = GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class);
  return parent->flush ? parent->flush(aggregator) : GST_FLOW_OK;
}

// A flush of one pad (a seek upstream of it alone) drops the frame it held.
GstFlowReturn gst_masked_mix_pad_flush(GstAggregatorPad* pad, GstAggregator*) {
  DropHeld(AsMixPad(pad));
  return GST_FLOW_OK;
}

gboolean gst_masked_mix_start(GstAggregator* aggregator) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  self->kernels = &velmor::mix::SelectMixKernels(CpuFlags());
  GST_INFO_OBJECT(self, "kernels: %s", self->kernels->name);
  g_atomic_int_set(&self->refusalPosted, 0);
  gst_video_info_init(&self->outInfo);
  for (GstMaskedMixPad* pad : self->pads) pad->mismatchWarned = false;
  ResetQos(self);
  self->processed = 0;
  self->dropped = 0;
  GstAggregatorClass* parent = GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class);
  return parent->start ? parent->start(aggregator) : TRUE;
}

gboolean gst_masked_mix_stop(GstAggregator* aggregator) {
  GstMaskedMix* self = AsMaskedMix(aggregator);
  g_free(self->maskRow);
  self->maskRow = nullptr;
  self->maskRowSize = 0;
  for (GstMaskedMixPad* pad : self->pads) {
    DropHeld(pad);
    GST_OBJECT_LOCK(pad);
    gst_caps_replace(&pad->caps, nullptr);
    gst_video_info_init(&pad->info);
    GST_OBJECT_UNLOCK(pad);
  }
  GstAggregatorClass* parent = GST_AGGREGATOR_CLASS(gst_masked_mix_parent_class);
  return parent->stop ? parent->stop(aggregator) : TRUE;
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
  G_OBJECT_CLASS(gst_masked_mix_parent_class)->finalize(object);
}

void gst_masked_mix_pad_finalize(GObject* object) {
  GstMaskedMixPad* pad = AsMixPad(object);
  gst_buffer_replace(&pad->held, nullptr);
  gst_caps_replace(&pad->caps, nullptr);
  G_OBJECT_CLASS(gst_masked_mix_pad_parent_class)->finalize(object);
}

void gst_masked_mix_pad_init(GstMaskedMixPad* pad) {
  pad->caps = nullptr;
  gst_video_info_init(&pad->info);
  pad->held = nullptr;
  gst_video_info_init(&pad->heldInfo);
  pad->heldEnd = GST_CLOCK_TIME_NONE;
  pad->mismatchWarned = false;
}

void gst_masked_mix_pad_class_init(GstMaskedMixPadClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = gst_masked_mix_pad_finalize;
  GST_AGGREGATOR_PAD_CLASS(klass)->flush = gst_masked_mix_pad_flush;
}

void gst_masked_mix_init(GstMaskedMix* self) {
  GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);
  for (int i = 0; i < kPadCount; ++i) {
    GstPadTemplate* templ = gst_element_class_get_pad_template(klass, kPadNames[i]);
    self->pads[i] = AsMixPad(g_object_new(gst_masked_mix_pad_get_type(), "name", kPadNames[i],
                                          "direction", GST_PAD_SINK, "template", templ, nullptr));
    gst_element_add_pad(GST_ELEMENT(self), GST_PAD(self->pads[i]));
    gst_pad_add_probe(GST_PAD(self->pads[i]), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, RefusedCapsProbe,
                      self, nullptr);
  }
  self->kernels = &velmor::mix::ScalarMixKernels();
  self->maskThreshold = kDefaultMaskThreshold;
  gst_video_info_init(&self->outInfo);
  self->maskRow = nullptr;
  self->maskRowSize = 0;
  self->refusalPosted = 0;
  self->qosEarliest = GST_CLOCK_TIME_NONE;
  self->qosProportion = 1.0;
  self->processed = 0;
  self->dropped = 0;
}

#define MASKED_MIX_CAPS GST_VIDEO_CAPS_MAKE("{ YUY2, BGRx, BGRA }")
#define MASKED_MIX_MASK_CAPS GST_VIDEO_CAPS_MAKE("{ YUY2, BGRx, BGRA, GRAY8 }")

void gst_masked_mix_class_init(GstMaskedMixClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  GstAggregatorClass* aggregatorClass = GST_AGGREGATOR_CLASS(klass);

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
                                                         gst_masked_mix_pad_get_type());
  }
  gst_element_class_set_static_metadata(
      elementClass, "Velmor masked mix", "Filter/Editor/Video/Compositor",
      "Replaces the base's pixels that the mask marks with the overlay's. The base drives: each "
      "base frame gives one output frame with its times, format and size, merged with the "
      "overlay's and mask's frames of that time; the overlay must match the base, the mask "
      "must have its size. A "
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
  aggregatorClass->clip = gst_masked_mix_clip;
  aggregatorClass->get_next_time = gst_masked_mix_get_next_time;
  aggregatorClass->update_src_caps = gst_masked_mix_update_src_caps;
  aggregatorClass->negotiated_src_caps = gst_masked_mix_negotiated_src_caps;
  aggregatorClass->decide_allocation = gst_masked_mix_decide_allocation;
  aggregatorClass->aggregate = gst_masked_mix_aggregate;
  aggregatorClass->src_event = gst_masked_mix_src_event;
  aggregatorClass->flush = gst_masked_mix_flush;
}

}  // namespace

gboolean RegisterMaskedMix(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(maskedmix_debug, "maskedmix", 0, "Velmor masked mix");
  return gst_element_register(plugin, "maskedmix", GST_RANK_NONE, gst_masked_mix_get_type());
}

}  // namespace velmor::gst
