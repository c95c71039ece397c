// SPDX-License-Identifier: MIT
#include "host/sources/source_timestamps.h"

#include <algorithm>

#include "host/media/ffmpeg.h"
#include "host/media/single_file_input.h"
#include "host/sources/standard_input.h"

namespace velmor::host {

// Takes the presentation times of a file's video frames from its packets, without decoding them,
// and tells whether they are evenly spaced. ReadSourceTimes picks one stream, gathers a stamp per
// counted packet, sorts them and adds the end of the last frame. It returns nullopt rather than a
// partial list when the stamps do not match frameCount. Constant then measures each frame up to
// the next, the last one up to end, in time base units.
bool SourceTimes::Constant() const {
  if (frames.size() < 2) return true;
  const int64_t first = frames[1] - frames[0];
  for (std::size_t n = 1; n < frames.size(); ++n) {
    const int64_t next = n + 1 < frames.size() ? frames[n + 1] : end;
    const int64_t length = next - frames[n];
    // One unit either way allows for rounding: times 0, 33, 67, 100 in milliseconds give lengths
    // 33, 34, 33 and pass, while a length of 35 fails.
    if (length < first - 1 || length > first + 1) return false;
  }
  return true;
}

std::optional<SourceTimes> ReadSourceTimes(const std::string& path, int frameCount) {
  if (frameCount <= 0) return std::nullopt;
  std::string opened = path;
  try {
    if (std::optional<std::string> copy = PipedStandardInputCopy(path)) opened = *copy;
  } catch (const media::MediaError&) {
    return std::nullopt;
  }
  media::QuietLogging();
  int error = 0;
  const media::InputContext input = media::OpenSingleFileInput(opened, error);
  if (!input) return std::nullopt;
  AVFormatContext* raw = input.get();
  int stream = -1;
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* s = raw->streams[i];
    if (stream < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      stream = static_cast<int>(i);
    } else {
      raw->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (stream < 0) return std::nullopt;
  const AVRational timeBase = raw->streams[stream]->time_base;
  if (timeBase.num <= 0 || timeBase.den <= 0) return std::nullopt;

  struct Stamp {
    int64_t pts;
    int64_t duration;
  };
  std::vector<Stamp> stamps;
  stamps.reserve(static_cast<std::size_t>(frameCount));
  media::Packet packet = media::NewPacket();
  while (av_read_frame(raw, packet.get()) >= 0) {
    const bool counted = packet->stream_index == stream && !(packet->flags & AV_PKT_FLAG_DISCARD);
    // Copied out first, as av_packet_unref resets the packet's fields.
    const int64_t pts = packet->pts;
    const int64_t duration = packet->duration;
    av_packet_unref(packet.get());
    if (!counted) continue;
    if (pts == AV_NOPTS_VALUE || static_cast<int>(stamps.size()) == frameCount) return std::nullopt;
    stamps.push_back({pts, duration});
  }
  // A read error ends the loop just as the end of the file does, so a file cut short is caught
  // here by its count.
  if (static_cast<int>(stamps.size()) != frameCount) return std::nullopt;
  // Packets come in decoding order: with reordered frames, times 0, 3, 1, 2 become 0, 1, 2, 3.
  std::sort(stamps.begin(), stamps.end(),
            [](const Stamp& a, const Stamp& b) { return a.pts < b.pts; });
  SourceTimes times;
  times.timeBaseNum = timeBase.num;
  times.timeBaseDen = timeBase.den;
  times.frames.reserve(stamps.size());
  for (std::size_t n = 0; n < stamps.size(); ++n) {
    if (n > 0 && stamps[n].pts <= stamps[n - 1].pts) return std::nullopt;
    times.frames.push_back(stamps[n].pts);
  }
  // The last frame lasts what its packet says, else as long as the one before it (a single
  // frame: one unit of the clip's average rate, which the file's stream gives).
  const Stamp& last = stamps.back();
  int64_t length = last.duration;
  if (length <= 0 && stamps.size() > 1) length = last.pts - stamps[stamps.size() - 2].pts;
  if (length <= 0) {
    const AVRational rate = raw->streams[stream]->avg_frame_rate;
    // At 25 frames a second and a time base of 1/90000, this gives 3600.
    length = rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), timeBase) : 1;
    length = std::max<int64_t>(length, 1);
  }
  times.end = last.pts + length;
  return times;
}

}  // namespace velmor::host
