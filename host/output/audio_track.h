// SPDX-License-Identifier: MIT
// The audio stream of a video file written: a span of another file's audio, its packets copied
// where the output's container holds that codec, else decoded and encoded again in the
// container's usual codec (AAC in .mp4, Vorbis in .mkv, MP3 in .avi where FFmpeg has them, else
// FLAC or PCM). Fed as the frames are written, so the file's streams interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/media/ffmpeg.h"
#include "host/output/footage_track.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace velmor::output {

class AudioTrack {
 public:
  // Opens the audio of track.audioPath and adds its stream to output, before output's header is
  // written. Throws media::MediaError naming the file when it has no audio or none that
  // decodes, or the output takes no codec FFmpeg can encode it to.
  AudioTrack(AVFormatContext& output, const FootageTrack& track);
  ~AudioTrack();
  AudioTrack(const AudioTrack&) = delete;
  AudioTrack& operator=(const AudioTrack&) = delete;

  // Whether the packets are copied as they are.
  bool Copies() const { return !encoder_; }
  // Writes the audio that starts before output time until (in base units); call it after the
  // header is written, as the frames go.
  void WriteUntil(int64_t until, AVRational base);
  // Writes the rest of the span, then what the encoder still holds.
  void Finish();

 private:
  bool NextPacket();  // packet_ holds the next of the stream, or false at its end
  void Copy(AVPacket& packet);
  void Decode(AVPacket* packet);        // null: the decoder's end
  void Resample(const AVFrame* frame);  // null: swresample's end
  void Encode(bool last);
  void Mux(AVPacket& packet, AVRational from);

  AVFormatContext& output_;
  std::string name_;  // quoted, for messages
  media::InputContext input_;
  int stream_ = -1;
  AVRational inBase_{1, 1};
  int64_t from_ = 0;  // the span, in inBase_ units
  int64_t to_ = 0;
  AVStream* out_ = nullptr;
  media::Packet packet_;
  bool pending_ = false;  // packet_ was read but not yet written
  bool ended_ = false;    // nothing more of the span to read
  // Encoding only:
  media::CodecContext decoder_;
  media::CodecContext encoder_;
  std::unique_ptr<SwrContext, void (*)(SwrContext*)> resampler_{nullptr, nullptr};
  std::unique_ptr<AVAudioFifo, void (*)(AVAudioFifo*)> fifo_{nullptr, nullptr};
  media::Frame decoded_;
  media::Frame chunk_;
  int chunkSamples_ = 1024;
  int64_t position_ = INT64_MIN;  // output sample the next resampled one is, once known
  int64_t total_ = 0;             // samples the span holds at the encoder's rate
  int64_t sent_ = 0;              // samples sent to the encoder
  media::Packet encoded_;
};

}  // namespace velmor::output
