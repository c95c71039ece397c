// SPDX-License-Identifier: MIT
// velmor: the motion mask of a YUY2 stream. Each buffer is compared with the previous one (the
// first, and the first after a flush, a new segment or a discontinuity, with itself) by the
// chosen differencing mode, then cleaned by the 5 x 5 vote when denoise is on. The output buffer
// comes from the pool; the raw mask goes straight into it when there is no vote, and through
// scratch planes when there is or when the output is GRAY8 (the YUY2 mask as MaskedMix reads
// it: 255 marked, 0 not). Every mask's marks are counted as MaskedMix reads them: posted as an
// element message, put on the buffer as a meta, and fed to the motion begin and end rule.
#include <gst/base/gstbasetransform.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gst/cpu_flags.h"
#include "gst/elements.h"
#include "gst/frame_rows.h"
#include "gst/motion_events.h"
#include "gst/motion_meta.h"
#include "motion_mask/kernels.h"

GST_DEBUG_CATEGORY_STATIC(velmor_debug);
#define GST_CAT_DEFAULT velmor_debug

namespace velmor::gst {
namespace {

constexpr int kDefaultMode = 1;
constexpr int kDefaultStrength = 15;
// Every difference and window sum lies in 0 .. 1020: a strength below 0 marks as -1 does, one
// above 1020 as 1020 does.
constexpr int kMinStrength = -1;
constexpr int kMaxStrength = 1020;
constexpr gboolean kDefaultDenoise = TRUE;
constexpr gboolean kDefaultPostMessages = TRUE;
constexpr double kDefaultThreshold = 0.01;
constexpr double kDefaultHysteresis = 0.005;
constexpr guint64 kDefaultMinDuration = 0;
constexpr gsize kScratchAlignment = 64;

enum Property {
  kPropMode = 1,
  kPropStrength,
  kPropDenoise,
  kPropPostMessages,
  kPropThreshold,
  kPropHysteresis,
  kPropMinDuration
};

struct GstVelmor {
  GstVideoFilter parent;
  // Properties, under the object lock.
  int mode;
  int strength;
  gboolean denoise;
  gboolean postMessages;
  double threshold;
  double hysteresis;
  guint64 minDuration;
  // Streaming state.
  const velmor::motion::MotionKernels* kernels;
  GstBuffer* previous;  // the last input buffer; null: compare the next one with itself
  guint8* scratch;      // two planes, scratchPitch bytes a row: the raw mask, then the voted one
  gsize scratchPitch;
  gsize scratchSize;  // of one plane
  bool gray;          // the output is GRAY8
  MotionEvents* events;
  GstClockTime lastEnd;  // the end of the last mask counted
  gint refusalPosted;    // the caps refusal is on the bus already (upstream retries its caps)
};

struct GstVelmorClass {
  GstVideoFilterClass parent;
};

// GObject's type macro casts our functions C-style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(GstVelmor, gst_velmor, GST_TYPE_VIDEO_FILTER)
#pragma GCC diagnostic pop

GstVelmor* AsVelmor(gpointer object) {
  return reinterpret_cast<GstVelmor*>(object);
}

void ForgetPrevious(GstVelmor* self) {
  gst_buffer_replace(&self->previous, nullptr);
}

void FreeScratch(GstVelmor* self) {
  g_free(self->scratch);
  self->scratch = nullptr;
  self->scratchPitch = 0;
  self->scratchSize = 0;
}

void gst_velmor_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  GstVelmor* self = AsVelmor(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case kPropMode:
      self->mode = g_value_get_int(value);
      break;
    case kPropStrength:
      self->strength = g_value_get_int(value);
      break;
    case kPropDenoise:
      self->denoise = g_value_get_boolean(value);
      break;
    case kPropPostMessages:
      self->postMessages = g_value_get_boolean(value);
      break;
    case kPropThreshold:
      self->threshold = g_value_get_double(value);
      break;
    case kPropHysteresis:
      self->hysteresis = g_value_get_double(value);
      break;
    case kPropMinDuration:
      self->minDuration = g_value_get_uint64(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void gst_velmor_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstVelmor* self = AsVelmor(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case kPropMode:
      g_value_set_int(value, self->mode);
      break;
    case kPropStrength:
      g_value_set_int(value, self->strength);
      break;
    case kPropDenoise:
      g_value_set_boolean(value, self->denoise);
      break;
    case kPropPostMessages:
      g_value_set_boolean(value, self->postMessages);
      break;
    case kPropThreshold:
      g_value_set_double(value, self->threshold);
      break;
    case kPropHysteresis:
      g_value_set_double(value, self->hysteresis);
      break;
    case kPropMinDuration:
      g_value_set_uint64(value, self->minDuration);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

// The begin and end rule's properties as they are now.
MotionRule CurrentRule(GstVelmor* self) {
  GST_OBJECT_LOCK(self);
  const MotionRule rule{self->threshold, self->hysteresis,
                        static_cast<int64_t>(std::min<guint64>(self->minDuration, G_MAXINT64))};
  GST_OBJECT_UNLOCK(self);
  return rule;
}

// The begin and end rule starts afresh.
void RestartEvents(GstVelmor* self) {
  const MotionRule rule = CurrentRule(self);
  delete self->events;
  self->events = new MotionEvents(rule);
  self->lastEnd = GST_CLOCK_TIME_NONE;
}

void PostEvent(GstVelmor* self, const MotionEvent& event) {
  const bool begin = event.kind == MotionEvent::kBegin;
  const auto time = static_cast<GstClockTime>(event.time);
  const GstSegment& segment = GST_BASE_TRANSFORM(self)->segment;
  GstStructure* s =
      gst_structure_new(begin ? "velmor-motion-begin" : "velmor-motion-end", "timestamp",
                        G_TYPE_UINT64, time, "running-time", G_TYPE_UINT64,
                        gst_segment_to_running_time(&segment, GST_FORMAT_TIME, time), nullptr);
  gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

// The motion going on, if any, ends with the last mask (at the end of the stream or a flush).
void FinishEvents(GstVelmor* self) {
  if (!self->events) return;
  if (const auto event = self->events->Finish()) PostEvent(self, *event);
  self->lastEnd = GST_CLOCK_TIME_NONE;
}

gboolean gst_velmor_start(GstBaseTransform* trans) {
  GstVelmor* self = AsVelmor(trans);
  self->kernels = &velmor::motion::SelectMotionKernels(CpuFlags());
  GST_INFO_OBJECT(self, "kernels: %s", self->kernels->name);
  ForgetPrevious(self);
  RestartEvents(self);
  g_atomic_int_set(&self->refusalPosted, 0);
  return TRUE;
}

gboolean gst_velmor_stop(GstBaseTransform* trans) {
  GstVelmor* self = AsVelmor(trans);
  ForgetPrevious(self);
  FreeScratch(self);
  delete self->events;
  self->events = nullptr;
  return TRUE;
}

// Caps refused in a caps event fail the link with GStreamer's generic "not-negotiated"; say here
// what velmor takes and what it was offered. Seen by a probe on the sink pad, before the pad
// checks the caps: accept-caps queries alone are probes that upstream may answer with others.
GstPadProbeReturn RefusedCapsProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (!structure) return GST_PAD_PROBE_OK;
  const char* format = gst_structure_get_string(structure, "format");
  if (gst_structure_has_name(structure, "video/x-raw") && format && g_str_equal(format, "YUY2"))
    return GST_PAD_PROBE_OK;
  GstVelmor* self = AsVelmor(data);
  if (!g_atomic_int_compare_and_exchange(&self->refusalPosted, 0, 1)) return GST_PAD_PROBE_OK;
  const bool rgb32 = format && (g_str_equal(format, "BGRx") || g_str_equal(format, "BGRA"));
  gchar* offered = gst_caps_to_string(caps);
  GST_ELEMENT_ERROR(
      self, CORE, NEGOTIATION,
      ("%s", rgb32 ? "Velmor: sorry RGB32 not yet supported" : "Velmor: YUY2 data only"),
      ("velmor takes video/x-raw, format=YUY2 and was offered %s; convert it "
       "first, for example with videoconvert",
       offered));
  g_free(offered);
  return GST_PAD_PROBE_OK;
}

// The mask has the input's size; its format is YUY2 (preferred) or GRAY8.
GstCaps* gst_velmor_transform_caps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps,
                                   GstCaps* filter) {
  GstCaps* result = gst_caps_new_empty();
  const char* formats[] = {"YUY2", "GRAY8"};
  const int count = direction == GST_PAD_SINK ? 2 : 1;
  for (int f = 0; f < count; ++f) {
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
      GstStructure* structure = gst_structure_copy(gst_caps_get_structure(caps, i));
      const char* format = gst_structure_get_string(structure, "format");
      const bool same = format && g_str_equal(format, formats[f]);
      gst_structure_set(structure, "format", G_TYPE_STRING, formats[f], nullptr);
      if (!same) gst_structure_remove_fields(structure, "colorimetry", "chroma-site", nullptr);
      result = gst_caps_merge_structure(result, structure);
    }
  }
  if (filter) {
    GstCaps* filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = filtered;
  }
  return result;
}

// velmor keeps the previous input buffer until the next one has been compared with it: one
// buffer more than upstream would otherwise plan for (a capture pool, for one).
gboolean gst_velmor_propose_allocation(GstBaseTransform* trans, GstQuery* decided,
                                       GstQuery* query) {
  if (!GST_BASE_TRANSFORM_CLASS(gst_velmor_parent_class)
           ->propose_allocation(trans, decided, query)) {
    return FALSE;
  }
  if (gst_query_get_n_allocation_pools(query) == 0) {
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo info;
    if (!caps || !gst_video_info_from_caps(&info, caps)) return TRUE;
    gst_query_add_allocation_pool(query, nullptr, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), 1,
                                  0);
    return TRUE;
  }
  for (guint i = 0; i < gst_query_get_n_allocation_pools(query); ++i) {
    GstBufferPool* pool = nullptr;
    guint size = 0;
    guint minBuffers = 0;
    guint maxBuffers = 0;
    gst_query_parse_nth_allocation_pool(query, i, &pool, &size, &minBuffers, &maxBuffers);
    gst_query_set_nth_allocation_pool(query, i, pool, size, minBuffers + 1,
                                      maxBuffers == 0 ? 0 : maxBuffers + 1);
    if (pool) gst_object_unref(pool);
  }
  return TRUE;
}

gboolean gst_velmor_set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*,
                             GstVideoInfo* out) {
  GstVelmor* self = AsVelmor(filter);
  ForgetPrevious(self);
  self->gray = GST_VIDEO_INFO_FORMAT(out) == GST_VIDEO_FORMAT_GRAY8;
  const gsize rowSize = static_cast<gsize>(ImageRowSize(*in));
  const gsize pitch = (rowSize + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment;
  const gsize size = pitch * static_cast<gsize>(GST_VIDEO_INFO_HEIGHT(in));
  if (size != self->scratchSize || !self->scratch) {
    FreeScratch(self);
    // Zeroed: a mode that leaves bytes unwritten leaves no marks in a GRAY8 mask.
    self->scratch = static_cast<guint8*>(g_malloc0(size > 0 ? 2 * size : 1));
    self->scratchSize = size;
  }
  self->scratchPitch = pitch;
  return TRUE;
}

gboolean gst_velmor_sink_event(GstBaseTransform* trans, GstEvent* event) {
  GstVelmor* self = AsVelmor(trans);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_SEGMENT:
      // After a flush (a flushing seek) or a new segment (any other seek) the next buffer
      // does not follow the last one.
      ForgetPrevious(self);
      FinishEvents(self);
      break;
    case GST_EVENT_EOS:
      FinishEvents(self);
      break;
    default:
      break;
  }
  return GST_BASE_TRANSFORM_CLASS(gst_velmor_parent_class)->sink_event(trans, event);
}

// Controlled properties (strength) take their values for this buffer's stream time.
void gst_velmor_before_transform(GstBaseTransform* trans, GstBuffer* buffer) {
  const GstClockTime streamTime =
      gst_segment_to_stream_time(&trans->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  if (GST_CLOCK_TIME_IS_VALID(streamTime)) gst_object_sync_values(GST_OBJECT(trans), streamTime);
}

// A frame QoS drops is not masked, but it is still the frame the next one is compared with:
// without it the next mask would compare across the gap and mark more than moved.
GstFlowReturn gst_velmor_submit_input_buffer(GstBaseTransform* trans, gboolean discont,
                                             GstBuffer* input) {
  GstVelmor* self = AsVelmor(trans);
  gst_buffer_ref(input);
  const GstFlowReturn result =
      GST_BASE_TRANSFORM_CLASS(gst_velmor_parent_class)->submit_input_buffer(trans, discont, input);
  if (result == GST_BASE_TRANSFORM_FLOW_DROPPED) {
    if (GST_BUFFER_IS_DISCONT(input)) ForgetPrevious(self);
    gst_buffer_replace(&self->previous, input);
  }
  gst_buffer_unref(input);
  return result;
}

// What a YUY2 mask marks, read as MaskedMix reads it (exact group words 0x000000FF left,
// 0x00FF0000 right, 0x00FF00FF both), with the GRAY8 mask written on the way when asked.
struct Marks {
  guint64 marked = 0;
  int left = G_MAXINT, top = G_MAXINT, right = -1, bottom = -1;  // inclusive
};

// One group's marks into the row's count and extent (and its GRAY8 pixels).
inline void ReadGroup(const uint8_t* group, int x, int width, uint8_t* grayRow, guint64& marked,
                      int& rowLeft, int& rowRight) {
  const uint32_t word = static_cast<uint32_t>(group[0]) | static_cast<uint32_t>(group[1]) << 8 |
                        static_cast<uint32_t>(group[2]) << 16 |
                        static_cast<uint32_t>(group[3]) << 24;
  const bool left = word == 0x000000FFu || word == 0x00FF00FFu;
  // An odd width ends in a half-used pair: its right pixel is not in the picture.
  const bool right = (word == 0x00FF0000u || word == 0x00FF00FFu) && x + 1 < width;
  if (grayRow) {
    grayRow[x] = left ? 255 : 0;
    if (x + 1 < width) grayRow[x + 1] = right ? 255 : 0;
  }
  if (!left && !right) return;
  marked += static_cast<guint64>(left) + static_cast<guint64>(right);
  if (rowLeft < 0) rowLeft = left ? x : x + 1;
  rowRight = right ? x + 1 : x;
}

Marks ReadMask(const uint8_t* mask, std::ptrdiff_t pitch, int width, int height, uint8_t* gray,
               std::ptrdiff_t grayPitch) {
  // Most of a mask is unmarked: blocks of 8 groups that are all zero are passed over at once.
  constexpr int kBlock = 8;
  Marks marks;
  const int groups = (width + 1) / 2;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = mask + pitch * y;
    uint8_t* grayRow = gray ? gray + grayPitch * y : nullptr;
    int rowLeft = -1;
    int rowRight = -1;
    int g = 0;
    for (; g + kBlock <= groups; g += kBlock) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(g) * 4;
      uint64_t any = 0;
      for (int k = 0; k < kBlock * 4; k += 8) {
        uint64_t bytes;
        std::memcpy(&bytes, block + k, sizeof bytes);
        any |= bytes;
      }
      if (any == 0) {
        if (grayRow) std::memset(grayRow + 2 * g, 0, 2 * kBlock);
        continue;
      }
      for (int k = 0; k < kBlock; ++k) {
        ReadGroup(block + 4 * k, 2 * (g + k), width, grayRow, marks.marked, rowLeft, rowRight);
      }
    }
    for (; g < groups; ++g) {
      ReadGroup(row + static_cast<std::ptrdiff_t>(g) * 4, 2 * g, width, grayRow, marks.marked,
                rowLeft, rowRight);
    }
    if (rowLeft < 0) continue;
    marks.left = std::min(marks.left, rowLeft);
    marks.right = std::max(marks.right, rowRight);
    marks.top = std::min(marks.top, y);
    marks.bottom = y;
  }
  return marks;
}

void Report(GstVelmor* self, GstBuffer* out, const Marks& marks, int width, int height,
            bool postMessages) {
  const guint64 pixels = static_cast<guint64>(width) * static_cast<guint64>(height);
  const double share = pixels ? static_cast<double>(marks.marked) / static_cast<double>(pixels) : 0;
  const bool any = marks.marked > 0;
  const int x = any ? marks.left : 0;
  const int y = any ? marks.top : 0;
  const int w = any ? marks.right - marks.left + 1 : 0;
  const int h = any ? marks.bottom - marks.top + 1 : 0;

  GstClockTime start = GST_BUFFER_PTS(out);
  if (!GST_CLOCK_TIME_IS_VALID(start))
    start = GST_CLOCK_TIME_IS_VALID(self->lastEnd) ? self->lastEnd : 0;
  const GstClockTime duration = GST_BUFFER_DURATION(out);
  const GstClockTime end = GST_CLOCK_TIME_IS_VALID(duration) ? start + duration : start;
  self->lastEnd = end;
  self->events->SetRule(CurrentRule(self));
  const auto event =
      self->events->Add(static_cast<int64_t>(start), static_cast<int64_t>(end), share);

  if (MotionMeta* meta = AddMotionMeta(out)) {
    meta->marked = marks.marked;
    meta->pixels = pixels;
    meta->share = share;
    meta->x = x;
    meta->y = y;
    meta->width = w;
    meta->height = h;
    meta->moving = self->events->Moving();
  }
  if (postMessages) {
    const GstSegment& segment = GST_BASE_TRANSFORM(self)->segment;
    GstStructure* s = gst_structure_new(
        "velmor", "timestamp", G_TYPE_UINT64, GST_BUFFER_PTS(out), "stream-time", G_TYPE_UINT64,
        gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(out)), "running-time",
        G_TYPE_UINT64, gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(out)),
        "duration", G_TYPE_UINT64, duration, "marked", G_TYPE_UINT64, marks.marked, "pixels",
        G_TYPE_UINT64, pixels, "share", G_TYPE_DOUBLE, share, "x", G_TYPE_INT, x, "y", G_TYPE_INT,
        y, "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, "moving", G_TYPE_BOOLEAN,
        self->events->Moving() ? TRUE : FALSE, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
  }
  if (event) PostEvent(self, *event);
}

GstFlowReturn gst_velmor_transform_frame(GstVideoFilter* filter, GstVideoFrame* in,
                                         GstVideoFrame* out) {
  GstVelmor* self = AsVelmor(filter);
  GST_OBJECT_LOCK(self);
  const int mode = std::clamp(self->mode, 1, velmor::motion::kModeCount);
  const int strength = self->strength;
  const bool denoise = self->denoise;
  const bool postMessages = self->postMessages;
  GST_OBJECT_UNLOCK(self);

  if (GST_BUFFER_IS_DISCONT(in->buffer)) ForgetPrevious(self);
  GstVideoFrame previous;
  const bool hasPrevious = self->previous != nullptr;
  if (hasPrevious && !gst_video_frame_map(&previous, &in->info, self->previous, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("velmor: cannot read the previous buffer"), (nullptr));
    return GST_FLOW_ERROR;
  }
  const GstVideoFrame& prev = hasPrevious ? previous : *in;

  const int rowSize = ImageRowSize(in->info);
  const int height = GST_VIDEO_FRAME_HEIGHT(in);
  const auto* prevRow = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&prev, 0));
  const auto* curRow = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0));
  auto* outRow = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0));
  const std::ptrdiff_t prevPitch = GST_VIDEO_FRAME_PLANE_STRIDE(&prev, 0);
  const std::ptrdiff_t curPitch = GST_VIDEO_FRAME_PLANE_STRIDE(in, 0);
  const std::ptrdiff_t outPitch = GST_VIDEO_FRAME_PLANE_STRIDE(out, 0);
  const auto scratchPitch = static_cast<std::ptrdiff_t>(self->scratchPitch);
  uint8_t* voted = self->scratch + self->scratchSize;

  // Where the raw mask goes, and where the mask ends up (YUY2, as MaskedMix would read it).
  const velmor::motion::DifferenceRowFn difference = self->kernels->difference[mode - 1];
  const bool direct = !denoise && !self->gray;
  uint8_t* maskRow = direct ? outRow : self->scratch;
  const std::ptrdiff_t maskPitch = direct ? outPitch : scratchPitch;
  for (int y = 0; y < height; ++y) {
    difference(prevRow, curRow, maskRow, rowSize, strength);
    prevRow += prevPitch;
    curRow += curPitch;
    maskRow += maskPitch;
  }
  const uint8_t* mask = direct ? outRow : self->scratch;
  std::ptrdiff_t finalPitch = maskPitch;
  if (denoise) {
    uint8_t* target = self->gray ? voted : outRow;
    const std::ptrdiff_t targetPitch = self->gray ? scratchPitch : outPitch;
    self->kernels->denoise(self->scratch, scratchPitch, target, targetPitch, rowSize, height);
    mask = target;
    finalPitch = targetPitch;
  }

  const int width = GST_VIDEO_FRAME_WIDTH(in);
  const Marks marks =
      ReadMask(mask, finalPitch, width, height, self->gray ? outRow : nullptr, outPitch);
  Report(self, out->buffer, marks, width, height, postMessages);

  if (hasPrevious) gst_video_frame_unmap(&previous);
  gst_buffer_replace(&self->previous, in->buffer);
  return GST_FLOW_OK;
}

void gst_velmor_finalize(GObject* object) {
  GstVelmor* self = AsVelmor(object);
  ForgetPrevious(self);
  FreeScratch(self);
  delete self->events;
  self->events = nullptr;
  G_OBJECT_CLASS(gst_velmor_parent_class)->finalize(object);
}

void gst_velmor_init(GstVelmor* self) {
  self->mode = kDefaultMode;
  self->strength = kDefaultStrength;
  self->denoise = kDefaultDenoise;
  self->postMessages = kDefaultPostMessages;
  self->threshold = kDefaultThreshold;
  self->hysteresis = kDefaultHysteresis;
  self->minDuration = kDefaultMinDuration;
  self->kernels = nullptr;
  self->previous = nullptr;
  self->scratch = nullptr;
  self->scratchPitch = 0;
  self->scratchSize = 0;
  self->gray = false;
  self->events = nullptr;
  self->lastEnd = GST_CLOCK_TIME_NONE;
  self->refusalPosted = 0;
  gst_pad_add_probe(GST_BASE_TRANSFORM_SINK_PAD(self), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                    RefusedCapsProbe, self, nullptr);
}

#define VELMOR_SINK_CAPS GST_VIDEO_CAPS_MAKE("YUY2")
#define VELMOR_SRC_CAPS GST_VIDEO_CAPS_MAKE("{ YUY2, GRAY8 }")

void gst_velmor_class_init(GstVelmorClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
  GstVideoFilterClass* filterClass = GST_VIDEO_FILTER_CLASS(klass);

  objectClass->set_property = gst_velmor_set_property;
  objectClass->get_property = gst_velmor_get_property;
  objectClass->finalize = gst_velmor_finalize;

  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                              GST_PARAM_MUTABLE_PLAYING);
  const auto controllable = static_cast<GParamFlags>(flags | GST_PARAM_CONTROLLABLE);
  g_object_class_install_property(
      objectClass, kPropMode,
      g_param_spec_int("mode", "Mode", "Differencing mode, 1 to 6", 1, velmor::motion::kModeCount,
                       kDefaultMode, flags));
  g_object_class_install_property(
      objectClass, kPropStrength,
      g_param_spec_int("strength", "Strength",
                       "Threshold: a difference marks only when it is greater than this (-1 "
                       "marks every pixel in every mode, 1020 none)",
                       kMinStrength, kMaxStrength, kDefaultStrength, controllable));
  g_object_class_install_property(
      objectClass, kPropDenoise,
      g_param_spec_boolean("denoise", "Denoise", "Clean the marks with a 5 x 5 majority vote",
                           kDefaultDenoise, flags));
  g_object_class_install_property(
      objectClass, kPropPostMessages,
      g_param_spec_boolean("post-messages", "Post messages",
                           "Post a \"velmor\" element message for every mask (the motion begin "
                           "and end messages are posted either way)",
                           kDefaultPostMessages, flags));
  g_object_class_install_property(
      objectClass, kPropThreshold,
      g_param_spec_double("threshold", "Motion threshold",
                          "Motion begins at a mask whose marked share is greater than this", 0.0,
                          1.0, kDefaultThreshold, flags));
  g_object_class_install_property(
      objectClass, kPropHysteresis,
      g_param_spec_double("hysteresis", "Motion hysteresis",
                          "Motion ends at a mask whose marked share is below threshold minus "
                          "this",
                          0.0, 1.0, kDefaultHysteresis, flags));
  g_object_class_install_property(
      objectClass, kPropMinDuration,
      g_param_spec_uint64("min-duration", "Minimum motion duration",
                          "Motion shorter than this (in nanoseconds) is no motion: its begin is "
                          "posted once it has lasted this long",
                          0, G_MAXUINT64, kDefaultMinDuration, flags));

  static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
      "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VELMOR_SINK_CAPS));
  static GstStaticPadTemplate srcTemplate =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(VELMOR_SRC_CAPS));
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(
      elementClass, "Velmor motion mask", "Filter/Analyzer/Video",
      "Marks the pixels whose luma changed since the previous frame. The mask is YUY2 (luma 255 "
      "marks, chroma 0; as velmor-run's Velmor) or GRAY8 (255 marked, 0 not). Every mask posts "
      "a \"velmor\" element message (timestamp, marked, pixels, share, x, y, width, height, "
      "moving) and carries the same as a VelmorMotionMeta; \"velmor-motion-begin\" and "
      "\"velmor-motion-end\" messages follow the threshold, hysteresis and min-duration "
      "properties. Example: gst-launch-1.0 -m filesrc location=clip.avi ! decodebin ! "
      "videoconvert ! video/x-raw,format=YUY2 ! velmor mode=2 ! video/x-raw,format=GRAY8 ! "
      "videoconvert ! autovideosink",
      "The Velmor developers <https://github.com/velmor/velmor>");

  transformClass->start = gst_velmor_start;
  transformClass->stop = gst_velmor_stop;
  transformClass->transform_caps = gst_velmor_transform_caps;
  transformClass->sink_event = gst_velmor_sink_event;
  transformClass->submit_input_buffer = gst_velmor_submit_input_buffer;
  transformClass->before_transform = gst_velmor_before_transform;
  transformClass->propose_allocation = gst_velmor_propose_allocation;
  filterClass->set_info = gst_velmor_set_info;
  filterClass->transform_frame = gst_velmor_transform_frame;
}

}  // namespace

gboolean RegisterVelmor(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(velmor_debug, "velmor", 0, "Velmor motion mask");
  MotionMetaInfo();
  return gst_element_register(plugin, "velmor", GST_RANK_NONE, gst_velmor_get_type());
}

}  // namespace velmor::gst
