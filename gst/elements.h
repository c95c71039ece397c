// SPDX-License-Identifier: MIT
// The plug-in's two elements; plugin.cpp registers them.
#pragma once

#include <gst/gst.h>

namespace velmor::gst {

// velmor: the motion mask of a YUY2 stream, each buffer against the one before it.
gboolean RegisterVelmor(GstPlugin* plugin);
// maskedmix: base, overlay and mask streams merged by the mask, frame by frame.
gboolean RegisterMaskedMix(GstPlugin* plugin);

}  // namespace velmor::gst
