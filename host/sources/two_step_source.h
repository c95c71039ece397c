// SPDX-License-Identifier: MIT
// A source whose frames are made in two steps: decoding, which runs in order on one thread at a
// time, and converting a decoded picture into the host's pixel format, which any number of threads
// may do at once. A source shared by the workers of a run decodes on one thread and converts on
// several, so the decoder is never kept waiting for the conversion.
#pragma once

#include <memory>

#include "plugin/avisynth.h"

namespace velmor::host {

class TwoStepSource {
 public:
  // A decoded picture, as the source keeps it; it holds nothing of any environment.
  class Picture {
   public:
    virtual ~Picture() = default;
  };

  virtual ~TwoStepSource() = default;

  // Frame n decoded; on one thread at a time, like GetFrame. Errors are raised through env.
  virtual std::shared_ptr<const Picture> DecodePicture(int n, IScriptEnvironment* env) = 0;

  // The frame ConvertPicture writes into has at least these row bytes and rows: conversion may
  // write a little past the clip's row size and into one more row, never past these.
  virtual int ConvertedRowSize() const = 0;
  virtual int ConvertedHeight() const = 0;

  // Writes the picture's frame, in the clip's format, to dst (pitch bytes a row); from any thread,
  // several at once. A failure throws std::runtime_error with the whole message.
  virtual void ConvertPicture(const Picture& picture, unsigned char* dst, int pitch) const = 0;
};

}  // namespace velmor::host
