// SPDX-License-Identifier: MIT
#include <gst/gst.h>

#include "gst/elements.h"

namespace {

// Registers both elements when the plugin loads; if the first fails, the second is not tried.
gboolean PluginInit(GstPlugin* plugin) {
  return velmor::gst::RegisterVelmor(plugin) && velmor::gst::RegisterMaskedMix(plugin);
}

}  // namespace

// GST_PLUGIN_DEFINE uses PACKAGE, so it must be defined before it.
#define PACKAGE "velmor"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, velmor,
                  "Motion masks and masked merges over Velmor's kernels", PluginInit,
                  VELMOR_VERSION, "MIT/X11", "velmor", "https://github.com/velmor/velmor")
