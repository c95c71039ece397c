// SPDX-License-Identifier: MIT
#include "host/media/single_file_input.h"

#include <string_view>

namespace velmor::media {
namespace {

// What io_open lets through: the first open, of the file itself, with FFmpeg's own opener.
struct OpenState {
  std::string path;
  decltype(AVFormatContext::io_open) open = nullptr;
  bool opened = false;
};

int OpenOnlyTheFile(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                    AVDictionary** options) {
  auto* state = static_cast<OpenState*>(context->opaque);
  if (!state || state->opened || state->path != url) return AVERROR(EPERM);
  state->opened = true;
  return state->open(context, pb, url, flags, options);
}

// Every demuxer but concat, which opens the files its list names through contexts of its own.
const std::string& AllowedFormats() {
  static const std::string formats = [] {
    std::string list;
    void* at = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&at)) {
      if (std::string_view(format->name) == "concat") continue;
      if (!list.empty()) list += ',';
      list += format->name;
    }
    return list;
  }();
  return formats;
}

}  // namespace

InputContext OpenSingleFileInput(const std::string& path, int& error) {
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    error = AVERROR(ENOMEM);
    return nullptr;
  }
  OpenState state{path, raw->io_open, false};
  raw->opaque = &state;
  raw->io_open = OpenOnlyTheFile;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", AllowedFormats().c_str(), 0);
  error = avformat_open_input(&raw, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (error < 0) return nullptr;  // avformat_open_input freed the context
  InputContext input(raw);
  error = avformat_find_stream_info(raw, nullptr);
  // Opened and read: whatever it asks for later is refused as well.
  raw->opaque = nullptr;
  if (error < 0) return nullptr;
  return input;
}

}  // namespace velmor::media
