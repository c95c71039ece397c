// SPDX-License-Identifier: MIT
#include "host/sources/stream_convert.h"

#if VELMOR_WITH_FFMPEG

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/media/ffmpeg.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace velmor::host {
namespace {

// Planes held with rows 64-byte aligned and slack after each, which swscale's vector code reads
// and writes past a row's end.
constexpr std::size_t kAlign = 64;

// Rounds bytes up to a multiple of 64, then adds 64 more, so at least 64 spare bytes follow each
// row. A row of 720 bytes gets 768 + 64 = 832, and one of 360 gets 384 + 64 = 448.
std::size_t Aligned(std::size_t bytes) {
  return (bytes + kAlign - 1) / kAlign * kAlign + kAlign;
}

class SwscaleConverter : public StreamConverter {
 public:
  // Lays the planes out one after another in buffer_, then sets up the scaler. The shifts are
  // powers of two: a chromaShiftX of 2 means a quarter of the width. Plane 0 is luma and takes no
  // shift.
  SwscaleConverter(AVPixelFormat format, int planes, int chromaShiftX, int chromaShiftY,
                   bool fullRange, int width, int height)
      : width_(width), height_(height), planes_(planes) {
    media::QuietLogging();
    for (int p = 0; p < planes_; ++p) {
      const int shiftX = p == 0 ? 0 : chromaShiftX;
      const int shiftY = p == 0 ? 0 : chromaShiftY;
      // Negating before and after the shift turns its rounding down into rounding up: a height of
      // 481 with shift 1 gives -481 >> 1 = -241, so 241 chroma rows. A plain shift would give 240
      // and lose step with the stream.
      widths_[p] = static_cast<std::size_t>(-((-width) >> shiftX));  // rounded up
      heights_[p] = static_cast<std::size_t>(-((-height) >> shiftY));
      strides_[p] = Aligned(widths_[p]);
      offsets_[p] = total_;
      total_ += strides_[p] * heights_[p];
      // Counts only the bytes the stream carries, while total_ also counts the padding. For 4:2:0
      // at 720x480 that is 345600 + 2 * 86400 = 518400 bytes here, against 614400 in the buffer.
      frameBytes_ += widths_[p] * heights_[p];
    }
    buffer_.assign(total_ + kAlign * 2, 0);
    outputPitch_ = Aligned(static_cast<std::size_t>(width) * 2);
    // The row added to the height leaves room after the last picture row for writes past its end.
    output_.assign(outputPitch_ * static_cast<std::size_t>(height + 1), 0);
    scaler_ = media::NewConverter(width, height, format, width, height, AV_PIX_FMT_YUYV422);
    // As VideoSource: the matrix of an untagged picture, the stream's range in, YUY2's out.
    int* inverse = nullptr;
    int* table = nullptr;
    int fromFull = 0, toFull = 0, brightness = 0, contrast = 0, saturation = 0;
    // The current settings are read back first because the call that sets them takes them all at
    // once. Only the matrix and the source range change; the output range, brightness, contrast
    // and saturation go back as they were.
    sws_getColorspaceDetails(scaler_.get(), &inverse, &fromFull, &table, &toFull, &brightness,
                             &contrast, &saturation);
    const int* matrix = sws_getCoefficients(AVCOL_SPC_UNSPECIFIED);
    sws_setColorspaceDetails(scaler_.get(), matrix, fullRange ? 1 : 0, matrix, toFull, brightness,
                             contrast, saturation);
  }

  std::size_t FrameBytes() const override { return frameBytes_; }

  // Goes row by row because the stream packs its rows without gaps, while rows in buffer_ lie
  // strides_ apart. A short read returns at once with the bytes so far, a partial row included, so
  // the caller detects a cut frame by comparing the result with FrameBytes.
  std::size_t Read(std::streambuf& stream) override {
    std::size_t got = 0;
    for (int p = 0; p < planes_; ++p) {
      for (std::size_t y = 0; y < heights_[p]; ++y) {
        const auto want = static_cast<std::streamsize>(widths_[p]);
        const std::streamsize read = stream.sgetn(
            reinterpret_cast<char*>(buffer_.data() + offsets_[p] + y * strides_[p]), want);
        got += static_cast<std::size_t>(read);
        if (read != want) return got;
      }
    }
    return got;
  }

  void Convert(unsigned char* dst, int pitch) override {
    // swscale takes arrays of four planes; the entries a layout does not use stay null with stride
    // 0, as for mono, which fills only the first.
    std::array<const std::uint8_t*, 4> source{};
    std::array<int, 4> sourceStrides{};
    for (int p = 0; p < planes_; ++p) {
      source[static_cast<std::size_t>(p)] = buffer_.data() + offsets_[p];
      sourceStrides[static_cast<std::size_t>(p)] = static_cast<int>(strides_[p]);
    }
    std::uint8_t* target[4] = {output_.data(), nullptr, nullptr, nullptr};
    const int targetStrides[4] = {static_cast<int>(outputPitch_), 0, 0, 0};
    sws_scale(scaler_.get(), source.data(), sourceStrides.data(), 0, height_, target,
              targetStrides);
    const auto rowSize = static_cast<std::size_t>(width_) * 2;
    // The picture goes through output_ because dst is not known to have slack after its rows. Only
    // the width * 2 picture bytes of each row are copied, which leaves the frame's own padding
    // untouched.
    for (int y = 0; y < height_; ++y) {
      std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * pitch,
                  output_.data() + static_cast<std::size_t>(y) * outputPitch_, rowSize);
    }
  }

 private:
  int width_;
  int height_;
  int planes_;
  std::size_t widths_[3] = {};
  std::size_t heights_[3] = {};
  std::size_t strides_[3] = {};
  std::size_t offsets_[3] = {};
  std::size_t total_ = 0;
  std::size_t frameBytes_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t outputPitch_ = 0;
  std::vector<std::uint8_t> output_;
  media::Scaler scaler_;
};

}  // namespace

// Each layout is given as its plane count and chroma shifts, which must agree with the pixel
// format, since Read takes its row sizes from them. The four 4:2:0 tags share one setup and are
// converted alike. An unlisted tag gives null, which the caller has to check.
std::unique_ptr<StreamConverter> NewStreamConverter(const std::string& chroma, bool fullRange,
                                                    int width, int height) {
  // The layouts FFmpeg's own reader gives 8-bit pictures of, by their C tag.
  if (chroma == "420jpeg" || chroma == "420paldv" || chroma == "420mpeg2" || chroma == "420")
    return std::make_unique<SwscaleConverter>(AV_PIX_FMT_YUV420P, 3, 1, 1, fullRange, width,
                                              height);
  if (chroma == "422")
    return std::make_unique<SwscaleConverter>(AV_PIX_FMT_YUV422P, 3, 1, 0, fullRange, width,
                                              height);
  if (chroma == "411")
    return std::make_unique<SwscaleConverter>(AV_PIX_FMT_YUV411P, 3, 2, 0, fullRange, width,
                                              height);
  if (chroma == "444")
    return std::make_unique<SwscaleConverter>(AV_PIX_FMT_YUV444P, 3, 0, 0, fullRange, width,
                                              height);
  if (chroma == "mono")
    return std::make_unique<SwscaleConverter>(AV_PIX_FMT_GRAY8, 1, 0, 0, fullRange, width, height);
  return nullptr;
}

}  // namespace velmor::host

#else

namespace velmor::host {

// ParseY4mHeader is called with convert false in such a build, so a header that would need a
// converter is refused before this is reached.
std::unique_ptr<StreamConverter> NewStreamConverter(const std::string&, bool, int, int) {
  return nullptr;
}

}  // namespace velmor::host

#endif
