// Frames and buffers of one environment, recycled as a frame server does: a buffer whose last
// frame is released goes back to the pool and is handed out again with whatever bytes it holds.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "plugin/avisynth.h"

namespace velmor::host {

// Rows start on this boundary, and a pitch is the row size rounded up to a multiple of it.
inline constexpr int kFrameAlignment = 64;

class FramePool {
 public:
  FramePool();
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A new frame held by one handle over a buffer held by that frame only. Its bytes are those a
  // previous frame left, or the poison value when poisoning is on.
  PVideoFrame NewFrame(int rowSize, int height);

  // Fill every new frame's whole buffer (rows and padding) with this byte; off when unset.
  void SetPoison(bool enabled, unsigned char value = 0xA5) {
    poison_ = enabled;
    poisonValue_ = value;
  }
  bool Poisoned() const { return poison_; }

  int LiveFrames() const;
  int LiveBuffers() const;
  std::size_t BufferCount() const { return buffers_.size(); }

 private:
  struct BufferSlot;
  BufferSlot* FindFreeBuffer(std::size_t size);

  std::vector<std::unique_ptr<BufferSlot>> buffers_;
  std::vector<std::unique_ptr<VideoFrame>> frames_;
  bool poison_ = false;
  unsigned char poisonValue_ = 0xA5;
};

}  // namespace velmor::host

// The only code allowed to build and rewire frames and buffers.
class HostFrameAccess {
 public:
  static VideoFrameBuffer* NewBuffer() { return new VideoFrameBuffer(); }
  static VideoFrame* NewFrameObject() { return new VideoFrame(); }
  static void SetBuffer(VideoFrameBuffer& buffer, unsigned char* data, int size) {
    buffer.data = data;
    buffer.data_size = size;
  }
  static void HoldBuffer(VideoFrameBuffer& buffer) { ++buffer.refcount; }
  static void Bind(VideoFrame& frame, VideoFrameBuffer* buffer, int offset, int pitch, int rowSize,
                   int height) {
    frame.vfb = buffer;
    frame.offset = offset;
    frame.pitch = pitch;
    frame.row_size = rowSize;
    frame.height = height;
  }
};
