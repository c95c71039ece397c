// SPDX-License-Identifier: MIT
#include "host/output/audio_track.h"

#include <algorithm>
#include <limits>

#include "host/media/single_file_input.h"
#include "host/sources/standard_input.h"
#include "host/sources/video_path.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace velmor::output {
namespace {

using media::MediaError;

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// swr_free wants the address of a pointer, so this adapts it to the by-value deleter that
// resampler_ calls; only the local copy is nulled.
void FreeResampler(SwrContext* context) {
  swr_free(&context);
}
void FreeFifo(AVAudioFifo* fifo) {
  av_audio_fifo_free(fifo);
}

// A file by the path FFmpeg opens it at: a pipe on standard input through the copy VideoSource
// made of it.
std::string OpenedPath(const std::string& path) {
  if (std::optional<std::string> copy = host::PipedStandardInputCopy(path)) return *copy;
  return path;
}

// Only a file is read, as VideoSource reads one: not a URL, nor further files it names.
media::InputContext OpenInput(const std::string& path, const std::string& name) {
  const std::string opened = OpenedPath(path);
  // The check runs on the path that will be opened, not the one given, so a piped input is judged
  // by its copy. An empty answer means the path is accepted.
  if (const std::string refused = host::RefusedVideoPath(opened); !refused.empty())
    throw MediaError(refused);
  int rc = 0;
  media::InputContext input = media::OpenSingleFileInput(opened, rc);
  if (!input)
    throw MediaError("cannot open " + Quoted(name) + " for its audio: " + media::ErrorText(rc));
  return input;
}

// The encoders tried for a container's audio, best first: its own usual codec, then lossless
// ones most containers hold.
const AVCodec* ChooseEncoder(const AVOutputFormat& format) {
  const AVCodecID tried[] = {format.audio_codec, AV_CODEC_ID_FLAC, AV_CODEC_ID_PCM_S16LE};
  for (const AVCodecID id : tried) {
    // avformat_query_codec answers 1 for yes, 0 for no and a negative value when the muxer cannot
    // tell; both of the latter count as no here.
    if (id == AV_CODEC_ID_NONE || avformat_query_codec(&format, id, FF_COMPLIANCE_NORMAL) != 1)
      continue;
    // A codec the container takes but this FFmpeg build has no encoder for falls through to the
    // next candidate.
    if (const AVCodec* codec = avcodec_find_encoder(id)) return codec;
  }
  return nullptr;
}

// The codec's list ends with a zero, and a null list means the codec states no limits. With 44100
// wanted from {48000, 24000, 16000}, 48000 is kept because it is the lowest rate above; with 96000
// wanted from {48000, 44100, 32000}, nothing lies above and the highest, 48000, wins.
int ChooseRate(const AVCodec& codec, int wanted) {
  if (!codec.supported_samplerates) return wanted;
  int best = 0;
  for (const int* rate = codec.supported_samplerates; *rate; ++rate) {
    if (*rate == wanted) return wanted;
    // The lowest rate above the one wanted, else the highest there is.
    if (best == 0 || (*rate > wanted ? best < wanted || *rate < best : best<wanted&& * rate> best))
      best = *rate;
  }
  return best;
}

// Prefers the same layout, then the first listed one with as many channels, then stereo. The list
// ends at an entry with no channels. The resampler is later set up between the decoder's layout
// and this one, so a difference is remixed there.
void ChooseLayout(const AVCodec& codec, const AVChannelLayout& wanted, AVChannelLayout& chosen) {
  if (!codec.ch_layouts) {
    av_channel_layout_copy(&chosen, &wanted);
    return;
  }
  const AVChannelLayout* sameCount = nullptr;
  for (const AVChannelLayout* layout = codec.ch_layouts; layout->nb_channels; ++layout) {
    if (av_channel_layout_compare(layout, &wanted) == 0) {
      av_channel_layout_copy(&chosen, layout);
      return;
    }
    if (!sameCount && layout->nb_channels == wanted.nb_channels) sameCount = layout;
  }
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  av_channel_layout_copy(&chosen, sameCount ? sameCount : &stereo);
}

// Whether a file of format takes packets of par as they are: the container names the codec, and
// its muxer sets up such a stream without asking for experimental features (FLAC in MP4 does).
bool ContainerTakes(const AVOutputFormat& format, const AVCodecParameters& par) {
  // The codec query alone is not enough, so a throwaway muxer is set up with the stream as well.
  // Its output goes to a memory buffer, which leaves the real output untouched whatever the
  // answer.
  if (avformat_query_codec(&format, par.codec_id, FF_COMPLIANCE_NORMAL) != 1) return false;
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, &format, nullptr, nullptr) < 0 || !raw) return false;
  const media::OutputContext trial(raw);
  AVStream* stream = avformat_new_stream(raw, nullptr);
  if (!stream || avcodec_parameters_copy(stream->codecpar, &par) < 0) return false;
  // A tag belongs to the container it was read from; zero lets this muxer pick its own instead of
  // rejecting a foreign one.
  stream->codecpar->codec_tag = 0;
  stream->time_base = AVRational{1, par.sample_rate > 0 ? par.sample_rate : 48000};
  if (avio_open_dyn_buf(&raw->pb) < 0) return false;
  const bool taken = avformat_init_output(raw, nullptr) >= 0;
  uint8_t* bytes = nullptr;
  // Closing the dynamic buffer hands its bytes to the caller, so they are freed here even though
  // nobody reads them. pb is then cleared so that raw keeps no pointer to the closed buffer.
  avio_close_dyn_buf(raw->pb, &bytes);
  av_free(bytes);
  raw->pb = nullptr;
  return taken;
}

}  // namespace

// A file that is refused or cannot be opened gives false just as a silent one does, so false does
// not tell the caller why.
bool FileHasAudio(const std::string& path) {
  media::QuietLogging();
  try {
    const media::InputContext input = OpenInput(path, path);
    return av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
  } catch (const MediaError&) {
    return false;
  }
}

// Sets up one of two paths. If the container takes the packets, the constructor returns early with
// encoder_ null, which the other methods test to choose copying; otherwise it builds the chain
// decoder, resampler, fifo, encoder. Either way from_ and to_ end up on the input stream's clock,
// against which packet times are compared.
AudioTrack::AudioTrack(AVFormatContext& output, const FootageTrack& track)
    : output_(output), name_(Quoted(track.audioName)) {
  input_ = OpenInput(track.audioPath, track.audioName);
  stream_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_ < 0) throw MediaError(name_ + " has no audio stream");
  for (unsigned i = 0; i < input_->nb_streams; ++i)
    if (static_cast<int>(i) != stream_) input_->streams[i]->discard = AVDISCARD_ALL;
  const AVStream* in = input_->streams[stream_];
  inBase_ = in->time_base;
  const AVRational base{track.audioBase.num, track.audioBase.den};
  // For example, 48 to 96 in a base of 1/24 is 2 s to 4 s, which becomes 96000 to 192000 in a
  // stream base of 1/48000.
  from_ = av_rescale_q(track.audioFrom, base, inBase_);
  to_ = av_rescale_q(track.audioTo, base, inBase_);
  // Here the span counts from the stream's own start, so a stream whose first time is 1024 moves
  // the span above to 97024 to 193024.
  if (track.audioFromStart && in->start_time != AV_NOPTS_VALUE) {
    from_ += in->start_time;
    to_ += in->start_time;
  }
  packet_ = media::NewPacket();

  out_ = avformat_new_stream(&output_, nullptr);
  if (!out_) throw MediaError("out of memory for a stream");
  const AVCodecParameters& par = *in->codecpar;
  if (ContainerTakes(*output_.oformat, par)) {
    if (const int rc = avcodec_parameters_copy(out_->codecpar, &par); rc < 0)
      throw MediaError("cannot describe the audio: " + media::ErrorText(rc));
    out_->codecpar->codec_tag = 0;  // the output container's own tag for the codec
    // This is a request: the muxer may replace the time base when the header is written, which is
    // why Mux rescales to whatever out_ holds at that moment.
    out_->time_base = inBase_;
    return;
  }

  const AVCodec* decoderCodec = avcodec_find_decoder(par.codec_id);
  if (!decoderCodec)
    throw MediaError(name_ + ": no decoder for its audio (" + avcodec_get_name(par.codec_id) + ")");
  decoder_.reset(avcodec_alloc_context3(decoderCodec));
  if (!decoder_) throw MediaError("out of memory for a decoder");
  if (const int rc = avcodec_parameters_to_context(decoder_.get(), &par); rc < 0)
    throw MediaError(name_ + ": bad audio parameters: " + media::ErrorText(rc));
  // The decoder needs the packets' time base to correct a frame's timestamp when it trims samples
  // such as priming.
  decoder_->pkt_timebase = inBase_;
  if (const int rc = avcodec_open2(decoder_.get(), decoderCodec, nullptr); rc < 0)
    throw MediaError(name_ + ": cannot open its audio decoder: " + media::ErrorText(rc));
  // Some streams give a channel count without saying which speakers they are. The count is read
  // before uninit clears it, then replaced by the default layout for it, such as stereo for two.
  if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int channels = decoder_->ch_layout.nb_channels;
    av_channel_layout_uninit(&decoder_->ch_layout);
    av_channel_layout_default(&decoder_->ch_layout, channels);
  }

  const AVCodec* encoderCodec = ChooseEncoder(*output_.oformat);
  if (!encoderCodec)
    throw MediaError("this FFmpeg has no audio encoder for the " +
                     std::string(output_.oformat->name) + " container");
  encoder_.reset(avcodec_alloc_context3(encoderCodec));
  if (!encoder_) throw MediaError("out of memory for an encoder");
  encoder_->sample_rate = ChooseRate(*encoderCodec, decoder_->sample_rate);
  ChooseLayout(*encoderCodec, decoder_->ch_layout, encoder_->ch_layout);
  encoder_->sample_fmt =
      encoderCodec->sample_fmts ? encoderCodec->sample_fmts[0] : decoder_->sample_fmt;
  encoder_->time_base = AVRational{1, encoder_->sample_rate};
  // Must be set before the encoder is opened: containers such as MP4 keep the codec's setup data
  // in their header rather than in the packets.
  if (output_.oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int rc = avcodec_open2(encoder_.get(), encoderCodec, nullptr); rc < 0)
    throw MediaError("cannot open the " + std::string(encoderCodec->name) +
                     " encoder: " + media::ErrorText(rc));
  // frame_size is known only once the encoder is open. Encoders with a fixed size must get that
  // many samples a frame; for the others chunkSamples_ keeps its default.
  if (encoder_->frame_size > 0 && !(encoderCodec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    chunkSamples_ = encoder_->frame_size;
  if (const int rc = avcodec_parameters_from_context(out_->codecpar, encoder_.get()); rc < 0)
    throw MediaError("cannot describe the audio: " + media::ErrorText(rc));
  out_->time_base = encoder_->time_base;

  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &encoder_->ch_layout, encoder_->sample_fmt, encoder_->sample_rate,
                          &decoder_->ch_layout, decoder_->sample_fmt, decoder_->sample_rate, 0,
                          nullptr) < 0 ||
      !swr)
    throw MediaError("cannot convert the audio of " + name_);
  // Ownership is taken before swr_init, so the context is freed if that fails and throws.
  resampler_ = {swr, FreeResampler};
  if (const int rc = swr_init(swr); rc < 0)
    throw MediaError("cannot convert the audio of " + name_ + ": " + media::ErrorText(rc));
  // The size is only a starting capacity; av_audio_fifo_write grows the fifo when more samples
  // arrive.
  fifo_ = {
      av_audio_fifo_alloc(encoder_->sample_fmt, encoder_->ch_layout.nb_channels, chunkSamples_),
      FreeFifo};
  if (!fifo_) throw MediaError("out of memory for audio");
  // A span of 96000 ticks at 1/48000 is 88200 samples for an encoder running at 44100.
  total_ = av_rescale_q(to_ - from_, inBase_, encoder_->time_base);
  decoded_ = media::NewFrame();
  chunk_ = media::NewFrame();
  encoded_ = media::NewPacket();
}

AudioTrack::~AudioTrack() = default;

// Reads ahead by one packet at most. While pending_ is set the same packet is offered again, so
// one that was too late for the last WriteUntil is not lost. A read error ends the track just as
// the file's end does.
bool AudioTrack::NextPacket() {
  if (pending_) return true;
  if (ended_) return false;
  for (;;) {
    if (av_read_frame(input_.get(), packet_.get()) < 0) {
      ended_ = true;
      return false;
    }
    if (packet_->stream_index == stream_) break;
    av_packet_unref(packet_.get());
  }
  pending_ = true;
  return true;
}

void AudioTrack::WriteUntil(int64_t until, AVRational base) {
  // until counts from the output's start, so from_ is added to reach the input's clock: 24 at 1/24
  // with from_ at 96000 gives 144000. The maximum means no limit and bypasses this sum, which
  // would overflow.
  const int64_t limit = until == std::numeric_limits<int64_t>::max()
                            ? until
                            : from_ + av_rescale_q(until, base, inBase_);
  while (NextPacket()) {
    const int64_t time = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    if (time != AV_NOPTS_VALUE && time >= to_) {
      ended_ = true;  // the rest lies past the span
      av_packet_unref(packet_.get());
      pending_ = false;
      return;
    }
    // Returns with pending_ still set, leaving the packet for the next call.
    if (time != AV_NOPTS_VALUE && time >= limit) return;
    pending_ = false;
    // When encoding, packets before the span are decoded too, and Resample cuts their samples off;
    // this lets the span start in the middle of a packet.
    if (encoder_) {
      Decode(packet_.get());
    } else if (time != AV_NOPTS_VALUE && (time >= from_ || (from_ <= 0 && time < 0))) {
      // The packets from the span's start on; a span from the file's start also takes those
      // before the clock's zero, an AAC stream's priming, which the decoder needs and the file's
      // edit list hides. A packet that starts before a later span is left out, so that no
      // time is below the output's start (Matroska would shift the whole file to make up).
      Copy(*packet_);
    }
    av_packet_unref(packet_.get());
  }
}

// Makes the span's start time zero. A missing timestamp is left alone, because AV_NOPTS_VALUE is a
// marker and subtracting from it would turn it into a bogus time.
void AudioTrack::Copy(AVPacket& packet) {
  if (packet.pts != AV_NOPTS_VALUE) packet.pts -= from_;
  if (packet.dts != AV_NOPTS_VALUE) packet.dts -= from_;
  Mux(packet, inBase_);
}

void AudioTrack::Mux(AVPacket& packet, AVRational from) {
  av_packet_rescale_ts(&packet, from, out_->time_base);
  packet.stream_index = out_->index;
  packet.pos = -1;
  // The interleaving writer takes over the packet's data and leaves the packet blank, so the unref
  // the callers do afterwards has nothing left to free.
  if (const int rc = av_interleaved_write_frame(&output_, &packet); rc < 0)
    throw MediaError("cannot write the audio: " + media::ErrorText(rc));
}

// Takes out every frame that is ready after each packet, so the decoder has room for the next one.
// A null packet starts draining, and the loop then collects the frames the decoder had held back.
void AudioTrack::Decode(AVPacket* packet) {
  // A damaged packet is skipped, as a player skips it.
  if (avcodec_send_packet(decoder_.get(), packet) < 0 && packet) return;
  while (avcodec_receive_frame(decoder_.get(), decoded_.get()) >= 0) {
    Resample(decoded_.get());
    av_frame_unref(decoded_.get());
  }
}

void AudioTrack::Resample(const AVFrame* frame) {
  // Only the first frame's timestamp is used; from there position_ advances by the samples
  // produced. A first frame at 95000 with from_ at 96000, at 48000 Hz on both sides, gives -1000.
  if (frame && position_ == INT64_MIN) {
    const int64_t pts = frame->best_effort_timestamp;
    position_ = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts - from_, inBase_, encoder_->time_base);
  }
  // Still unset when flushing means that no frame was ever decoded, so there is nothing to flush.
  if (position_ == INT64_MIN) return;
  // An upper bound that includes samples the resampler still holds from earlier calls; swr_convert
  // returns how many it really made.
  const int most = swr_get_out_samples(resampler_.get(), frame ? frame->nb_samples : 0);
  if (most <= 0) return;
  uint8_t** planes = nullptr;
  const int channels = encoder_->ch_layout.nb_channels;
  if (av_samples_alloc_array_and_samples(&planes, nullptr, channels, most, encoder_->sample_fmt,
                                         0) < 0)
    throw MediaError("out of memory for audio");
  const int made = swr_convert(resampler_.get(), planes, most,
                               frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                               frame ? frame->nb_samples : 0);
  // The samples that fall inside the span go on to the encoder.
  const int64_t start = std::max<int64_t>(0, -position_);
  // Continuing from -1000 with 1024 samples made, start is 1000 and 24 samples are kept. At the
  // other end, with total_ at 88200 and position_ at 88000, stop is 200. Past the span stop is
  // zero or less, and nothing is written.
  const int64_t stop = std::min<int64_t>(made, total_ - position_);
  if (made > 0 && stop > start) {
    const int bytes = av_get_bytes_per_sample(encoder_->sample_fmt);
    const bool planar = av_sample_fmt_is_planar(encoder_->sample_fmt);
    void* parts[AV_NUM_DATA_POINTERS] = {};
    const int planeCount = planar ? channels : 1;
    // Planar formats have one plane per channel, each advanced by start samples. Interleaved ones
    // have a single plane where a step covers all channels: 1000 samples of 16-bit stereo are 4000
    // bytes.
    for (int p = 0; p < planeCount && p < AV_NUM_DATA_POINTERS; ++p)
      parts[p] = planes[p] + start * bytes * (planar ? 1 : channels);
    av_audio_fifo_write(fifo_.get(), parts, static_cast<int>(stop - start));
  }
  // Counts the samples that were cut as well, since position_ follows the resampler's output
  // rather than what was kept.
  if (made > 0) position_ += made;
  // The samples of all planes share one allocation that starts at planes[0], so it goes first,
  // then the pointer array.
  av_freep(&planes[0]);
  av_freep(&planes);
  Encode(false);
}

// Sends whole chunks and leaves the remainder in the fifo until last. With 2500 samples and chunks
// of 1024, two go out and 452 wait for more, or go as a short frame at the end.
void AudioTrack::Encode(bool last) {
  for (;;) {
    const int size = av_audio_fifo_size(fifo_.get());
    if (size == 0 || (size < chunkSamples_ && !last)) break;
    const int count = std::min(size, chunkSamples_);
    // The encoder may still hold a reference to the previous buffer, so each chunk gets a new one.
    // The unref also resets the frame's fields, which is why they are set again.
    av_frame_unref(chunk_.get());
    chunk_->nb_samples = count;
    chunk_->format = encoder_->sample_fmt;
    chunk_->sample_rate = encoder_->sample_rate;
    av_channel_layout_copy(&chunk_->ch_layout, &encoder_->ch_layout);
    if (av_frame_get_buffer(chunk_.get(), 0) < 0) throw MediaError("out of memory for audio");
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(chunk_->data), count);
    // Timestamps count the samples sent before, in the encoder's base of one tick a sample: 0,
    // 1024, 2048.
    chunk_->pts = sent_;
    sent_ += count;
    if (const int rc = avcodec_send_frame(encoder_.get(), chunk_.get()); rc < 0)
      throw MediaError("the audio encoder refused a frame: " + media::ErrorText(rc));
    while (avcodec_receive_packet(encoder_.get(), encoded_.get()) >= 0) {
      Mux(*encoded_, encoder_->time_base);
      av_packet_unref(encoded_.get());
    }
  }
  if (!last) return;
  // A null frame puts the encoder into draining, after which it accepts no more input, so this
  // comes after the fifo is empty.
  avcodec_send_frame(encoder_.get(), nullptr);
  while (avcodec_receive_packet(encoder_.get(), encoded_.get()) >= 0) {
    Mux(*encoded_, encoder_->time_base);
    av_packet_unref(encoded_.get());
  }
}

// Flushes the stages in the order the data passes through them, since what each one releases is
// input for the next: the decoder's last frames, the resampler's tail, then the fifo and the
// encoder. A copied track is complete after the first step. The 1/1 base goes unused, as the
// maximum skips rescaling.
void AudioTrack::Finish() {
  WriteUntil(std::numeric_limits<int64_t>::max(), AVRational{1, 1});
  if (!encoder_) return;
  Decode(nullptr);
  Resample(nullptr);
  Encode(true);
}

}  // namespace velmor::output
