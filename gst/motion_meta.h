// SPDX-License-Identifier: MIT
// The meta velmor puts on every output buffer: what the mask marks, as MaskedMix reads it. An
// application finds it with gst_buffer_get_meta(buffer, g_type_from_name("VelmorMotionMetaAPI"))
// and reads it as this struct.
#pragma once

#include <gst/gst.h>

namespace velmor::gst {

struct MotionMeta {
  GstMeta meta;
  guint64 marked;  // pixels the mask marks
  guint64 pixels;  // pixels of the mask (width x height)
  gdouble share;   // marked / pixels
  // The smallest rectangle holding every marked pixel; all 0 when none is marked.
  gint x, y, width, height;
  gboolean moving;  // motion is going on (the begin and end rule of velmor's messages)
};

GType MotionMetaApiType();
const GstMetaInfo* MotionMetaInfo();
MotionMeta* AddMotionMeta(GstBuffer* buffer);

}  // namespace velmor::gst
