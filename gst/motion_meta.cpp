// SPDX-License-Identifier: MIT
#include "gst/motion_meta.h"

namespace velmor::gst {
namespace {

// Registers the meta that carries a mask's results on a buffer, and attaches it. AddMotionMeta
// gets the registration from MotionMetaInfo, which in turn needs the API type from
// MotionMetaApiType. GStreamer then calls the init function for a new meta and the transform
// function when a buffer is copied.
gboolean MotionMetaInit(GstMeta* meta, gpointer, GstBuffer*) {
  auto* motion = reinterpret_cast<MotionMeta*>(meta);
  motion->marked = 0;
  motion->pixels = 0;
  motion->share = 0;
  motion->x = motion->y = motion->width = motion->height = 0;
  motion->moving = FALSE;
  return TRUE;
}

// A copy of the buffer (a writable one made from it) keeps the results; a transform that changes
// the picture drops them.
gboolean MotionMetaTransform(GstBuffer* dest, GstMeta* meta, GstBuffer*, GQuark type,
                             gpointer data) {
  if (!GST_META_TRANSFORM_IS_COPY(type)) return FALSE;
  auto* copy = static_cast<GstMetaTransformCopy*>(data);
  // A region copy takes only part of the buffer, which a count and rectangle of the whole mask
  // would not describe.
  if (copy->region) return FALSE;
  MotionMeta* to = AddMotionMeta(dest);
  if (!to) return FALSE;
  const auto* from = reinterpret_cast<const MotionMeta*>(meta);
  // Field by field, so the GstMeta header that dest's own meta got on being added stays intact.
  to->marked = from->marked;
  to->pixels = from->pixels;
  to->share = from->share;
  to->x = from->x;
  to->y = from->y;
  to->width = from->width;
  to->height = from->height;
  to->moving = from->moving;
  return TRUE;
}

}  // namespace

GType MotionMetaApiType() {
  static GType type = 0;
  static const gchar* tags[] = {nullptr};
  // One thread registers while others wait; the name must be registered only once per process.
  if (g_once_init_enter(&type)) {
    const GType registered = gst_meta_api_type_register("VelmorMotionMetaAPI", tags);
    g_once_init_leave(&type, registered);
  }
  return type;
}

const GstMetaInfo* MotionMetaInfo() {
  static const GstMetaInfo* info = nullptr;
  if (g_once_init_enter(&info)) {
    const GstMetaInfo* registered =
        gst_meta_register(MotionMetaApiType(), "VelmorMotionMeta", sizeof(MotionMeta),
                          MotionMetaInit, nullptr, MotionMetaTransform);
    g_once_init_leave(&info, registered);
  }
  return info;
}

MotionMeta* AddMotionMeta(GstBuffer* buffer) {
  return reinterpret_cast<MotionMeta*>(gst_buffer_add_meta(buffer, MotionMetaInfo(), nullptr));
}

}  // namespace velmor::gst
