// SPDX-License-Identifier: MIT
#include "host/sources/picture_record.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace velmor::host {
namespace {

// Keeps a process-wide list of how opened video streams say they are to be shown.
// RecordPictureTags works out the turn and field order before taking the lock, which then covers
// just the comparison and the append; OpenedVideoPictures returns a copy made under the same lock.
// Entries are never removed and stay in order of first appearance.
std::mutex gPicturesMutex;
std::vector<media::PictureTags> gPictures;  // distinct descriptions, under gPicturesMutex

// Null when there is no matrix or it is shorter than nine 32-bit values (36 bytes). The pointer
// refers to the stream's own side data, so it must not outlive the stream.
const int32_t* DisplayMatrix(const AVStream& stream) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
  const AVPacketSideData* data =
      av_packet_side_data_get(stream.codecpar->coded_side_data, stream.codecpar->nb_coded_side_data,
                              AV_PKT_DATA_DISPLAYMATRIX);
  if (!data || data->size < 9 * static_cast<int>(sizeof(int32_t))) return nullptr;
  return reinterpret_cast<const int32_t*>(data->data);
#else
  std::size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(data);
#endif
}

// A whole quarter turn in [0, 360), or -1 for any other angle.
int QuarterTurn(double degrees) {
  if (!std::isfinite(degrees)) return -1;
  const long turned = std::lround(degrees);
  if (std::abs(degrees - static_cast<double>(turned)) > 0.5 || turned % 90 != 0) return -1;
  // Remainders keep the sign in C++: -90 % 360 is -90, and adding 360 gives 270.
  return static_cast<int>(((turned % 360) + 360) % 360);
}

// Counterclockwise degrees, as av_display_rotation_get gives them; 0 for a mirroring matrix.
int Rotation(const AVStream& stream) {
  // A matrix settles the turn, even when that is 0; the tag is read only without one.
  if (const int32_t* matrix = DisplayMatrix(stream)) {
    // A mirror has a negative determinant of the turning part.
    const double determinant =
        static_cast<double>(matrix[0]) * matrix[4] - static_cast<double>(matrix[1]) * matrix[3];
    // The products are taken in double because entries are 16.16 fixed point: 1.0 times 1.0 is
    // 65536 * 65536, past 32 bits.
    if (determinant <= 0) return 0;
    return std::max(QuarterTurn(av_display_rotation_get(matrix)), 0);
  }
  // Older writers tag the clockwise turn as text.
  if (const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "rotate", nullptr, 0)) {
    char* end = nullptr;
    const double clockwise = std::strtod(tag->value, &end);
    // A tag of "90" becomes -90 and so 270; "90deg" has trailing text and counts as no turn.
    if (end != tag->value && *end == '\0') return std::max(QuarterTurn(-clockwise), 0);
  }
  return 0;
}

}  // namespace

void RecordPictureTags(const AVStream& stream) {
  media::PictureTags tags;
  tags.rotation = Rotation(stream);
  const int order = stream.codecpar->field_order;
  tags.fieldOrder =
      order >= media::kFieldOrderProgressive && order <= media::kFieldOrderBottomCodedTopShown
          ? order
          : media::kFieldOrderUnknown;
  const std::lock_guard<std::mutex> lock(gPicturesMutex);
  if (std::find(gPictures.begin(), gPictures.end(), tags) == gPictures.end())
    gPictures.push_back(tags);
}

std::vector<media::PictureTags> OpenedVideoPictures() {
  const std::lock_guard<std::mutex> lock(gPicturesMutex);
  return gPictures;
}

}  // namespace velmor::host
