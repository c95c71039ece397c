// velmor: the motion mask of a YUY2 stream. Each buffer is compared with the previous one (the
// first, and the first after a flush, a new segment or a discontinuity, with itself) by the
// chosen differencing mode, then cleaned by the 5 x 5 vote when denoise is on. The output buffer
// comes from the pool; the raw mask goes straight into it when there is no vote, and through one
// scratch plane when there is.
#include <gst/base/gstbasetransform.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <cstdint>

#include "gst/cpu_flags.h"
#include "gst/elements.h"
#include "gst/frame_rows.h"
#include "motion_mask/kernels.h"

GST_DEBUG_CATEGORY_STATIC(velmor_debug);
#define GST_CAT_DEFAULT velmor_debug

namespace velmor::gst {
namespace {

constexpr int kDefaultMode = 1;
constexpr int kDefaultStrength = 15;
constexpr gboolean kDefaultDenoise = TRUE;
constexpr gboolean kDefaultFast = FALSE;
constexpr gsize kScratchAlignment = 64;

enum Property { kPropMode = 1, kPropStrength, kPropDenoise, kPropFast };

struct GstVelmor {
  GstVideoFilter parent;
  // Properties, under the object lock.
  int mode;
  int strength;
  gboolean denoise;
  gboolean fast;  // accepted and stored; the mask does not depend on it
  // Streaming state.
  const velmor::motion::MotionKernels* kernels;
  GstBuffer* previous;  // the last input buffer; null: compare the next one with itself
  guint8* scratch;      // the raw mask before the vote, scratchPitch bytes a row
  gsize scratchPitch;
  gsize scratchSize;
  gint refusalPosted;  // the caps refusal is on the bus already (upstream retries its caps)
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
    case kPropFast:
      self->fast = g_value_get_boolean(value);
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
    case kPropFast:
      g_value_set_boolean(value, self->fast);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

bool ModeIsValid(int mode) {
  return mode >= 1 && mode <= 6;
}

void PostInvalidMode(GstVelmor* self, int mode) {
  GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Velmor: invalid differencing mode"),
                    ("mode is %d; it must be 1 to 6", mode));
}

gboolean gst_velmor_start(GstBaseTransform* trans) {
  GstVelmor* self = AsVelmor(trans);
  GST_OBJECT_LOCK(self);
  const int mode = self->mode;
  GST_OBJECT_UNLOCK(self);
  if (!ModeIsValid(mode)) {
    PostInvalidMode(self, mode);
    return FALSE;
  }
  self->kernels = &velmor::motion::SelectMotionKernels(CpuFlags());
  GST_INFO_OBJECT(self, "kernels: %s", self->kernels->name);
  ForgetPrevious(self);
  g_atomic_int_set(&self->refusalPosted, 0);
  return TRUE;
}

gboolean gst_velmor_stop(GstBaseTransform* trans) {
  GstVelmor* self = AsVelmor(trans);
  ForgetPrevious(self);
  FreeScratch(self);
  return TRUE;
}

// A caps event the sink template refuses fails the link with GStreamer's generic
// "not-negotiated"; say here what velmor takes and what it was offered.
gboolean gst_velmor_accept_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps) {
  if (GST_BASE_TRANSFORM_CLASS(gst_velmor_parent_class)->accept_caps(trans, direction, caps))
    return TRUE;
  if (direction != GST_PAD_SINK || !gst_caps_is_fixed(caps)) return FALSE;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  const char* format = gst_structure_get_string(structure, "format");
  if (format && g_str_equal(format, "YUY2")) return FALSE;  // refused for another reason
  GstVelmor* self = AsVelmor(trans);
  if (!g_atomic_int_compare_and_exchange(&self->refusalPosted, 0, 1)) return FALSE;
  const bool rgb32 = format && (g_str_equal(format, "BGRx") || g_str_equal(format, "BGRA"));
  gchar* offered = gst_caps_to_string(caps);
  GST_ELEMENT_ERROR(
      trans, CORE, NEGOTIATION,
      ("%s", rgb32 ? "Velmor: sorry RGB32 not yet supported" : "Velmor: YUY2 data only"),
      ("velmor takes video/x-raw, format=YUY2 and was offered %s; convert it "
       "first, for example with videoconvert",
       offered));
  g_free(offered);
  return FALSE;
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
                             GstVideoInfo*) {
  GstVelmor* self = AsVelmor(filter);
  ForgetPrevious(self);
  const gsize rowSize = static_cast<gsize>(ImageRowSize(*in));
  const gsize pitch = (rowSize + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment;
  const gsize size = pitch * static_cast<gsize>(GST_VIDEO_INFO_HEIGHT(in));
  if (size != self->scratchSize) {
    FreeScratch(self);
    self->scratch = static_cast<guint8*>(g_malloc(size > 0 ? size : 1));
    self->scratchSize = size;
  }
  self->scratchPitch = pitch;
  return TRUE;
}

gboolean gst_velmor_sink_event(GstBaseTransform* trans, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_SEGMENT:
      // After a flush (a flushing seek) or a new segment (any other seek) the next buffer
      // does not follow the last one.
      ForgetPrevious(AsVelmor(trans));
      break;
    default:
      break;
  }
  return GST_BASE_TRANSFORM_CLASS(gst_velmor_parent_class)->sink_event(trans, event);
}

GstFlowReturn gst_velmor_transform_frame(GstVideoFilter* filter, GstVideoFrame* in,
                                         GstVideoFrame* out) {
  GstVelmor* self = AsVelmor(filter);
  GST_OBJECT_LOCK(self);
  const int mode = self->mode;
  const int strength = self->strength;
  const bool denoise = self->denoise;
  GST_OBJECT_UNLOCK(self);
  if (!ModeIsValid(mode)) {
    PostInvalidMode(self, mode);
    return GST_FLOW_ERROR;
  }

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

  const velmor::motion::DifferenceRowFn difference = self->kernels->difference[mode - 1];
  uint8_t* maskRow = denoise ? self->scratch : outRow;
  const std::ptrdiff_t maskPitch =
      denoise ? static_cast<std::ptrdiff_t>(self->scratchPitch) : outPitch;
  for (int y = 0; y < height; ++y) {
    difference(prevRow, curRow, maskRow, rowSize, strength);
    prevRow += prevPitch;
    curRow += curPitch;
    maskRow += maskPitch;
  }
  if (denoise) self->kernels->denoise(self->scratch, maskPitch, outRow, outPitch, rowSize, height);

  if (hasPrevious) gst_video_frame_unmap(&previous);
  gst_buffer_replace(&self->previous, in->buffer);
  return GST_FLOW_OK;
}

void gst_velmor_finalize(GObject* object) {
  GstVelmor* self = AsVelmor(object);
  ForgetPrevious(self);
  FreeScratch(self);
  G_OBJECT_CLASS(gst_velmor_parent_class)->finalize(object);
}

void gst_velmor_init(GstVelmor* self) {
  self->mode = kDefaultMode;
  self->strength = kDefaultStrength;
  self->denoise = kDefaultDenoise;
  self->fast = kDefaultFast;
  self->kernels = nullptr;
  self->previous = nullptr;
  self->scratch = nullptr;
  self->scratchPitch = 0;
  self->scratchSize = 0;
  self->refusalPosted = 0;
}

#define VELMOR_YUY2_CAPS GST_VIDEO_CAPS_MAKE("YUY2")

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
  g_object_class_install_property(
      objectClass, kPropMode,
      g_param_spec_int("mode", "Mode",
                       "Differencing mode, 1 to 6 (another value is an error when the element "
                       "starts)",
                       G_MININT, G_MAXINT, kDefaultMode, flags));
  g_object_class_install_property(
      objectClass, kPropStrength,
      g_param_spec_int("strength", "Strength",
                       "Threshold: a difference marks only when it is greater than this "
                       "(any integer)",
                       G_MININT, G_MAXINT, kDefaultStrength, flags));
  g_object_class_install_property(
      objectClass, kPropDenoise,
      g_param_spec_boolean("denoise", "Denoise", "Clean the marks with a 5 x 5 majority vote",
                           kDefaultDenoise, flags));
  g_object_class_install_property(
      objectClass, kPropFast,
      g_param_spec_boolean("fast", "Fast", "Accepted for scripts' sake; changes nothing",
                           kDefaultFast, flags));

  static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
      "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VELMOR_YUY2_CAPS));
  static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
      "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(VELMOR_YUY2_CAPS));
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(
      elementClass, "Velmor motion mask", "Filter/Effect/Video",
      "Marks the pixels whose luma changed since the previous frame (YUY2 mask: luma 255 or "
      "250 marks, chroma 0)",
      "Velmor");

  transformClass->start = gst_velmor_start;
  transformClass->stop = gst_velmor_stop;
  transformClass->accept_caps = gst_velmor_accept_caps;
  transformClass->sink_event = gst_velmor_sink_event;
  transformClass->propose_allocation = gst_velmor_propose_allocation;
  filterClass->set_info = gst_velmor_set_info;
  filterClass->transform_frame = gst_velmor_transform_frame;
}

}  // namespace

gboolean RegisterVelmor(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(velmor_debug, "velmor", 0, "Velmor motion mask");
  return gst_element_register(plugin, "velmor", GST_RANK_NONE, gst_velmor_get_type());
}

}  // namespace velmor::gst
