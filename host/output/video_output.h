// SPDX-License-Identifier: MIT
// Writers of a clip's frames into video files and PNG pictures, chosen by the output's file
// extension. Each writes to the path it is given (the caller's temporary file), so the caller
// decides when the result takes its final name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/media/colour_tags.h"
#include "host/media/picture_tags.h"
#include "host/memory_budget.h"
#include "host/output/encoder_settings.h"
#include "host/output/output_kind.h"
#include "plugin/avisynth.h"

namespace velmor::output {

// The kind an output path asks for, by its extension (any case).
OutputKind OutputKindFor(std::string_view path);

// The extension of path (lower case, without the dot) when it names a video or picture format
// that velmor-run does not write (.mov, .webm, .ts, .jpg, ...): such a name is refused rather than
// given raw frames no player opens. "" for the kinds above, for names without an extension and
// for extensions of raw frames (.yuy2, .rgb32, .raw, .yuv) or of no media format at all.
std::string UnwrittenMediaExtension(std::string_view path);

// True when this build can write the kind (video kinds need FFmpeg).
bool CanWrite(OutputKind kind);

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Appends one frame: rows of the clip's row size, top row first. Throws media::MediaError.
  virtual void Write(const VideoFrame& frame) = 0;
  // Flushes the encoder and closes the file; the file is complete only after this.
  virtual void Finish() = 0;
  // One line for the user when the writer was set up otherwise than its encoder would set
  // itself up, to fit the memory budget (libx264 with fewer threads or less look-ahead); empty
  // when it was not.
  virtual std::string Note() const { return {}; }
};

// A writer of kind (not kRaw) to path for frames of vi (YUY2 or RGB32). Throws
// media::MediaError when the file or its encoder cannot be set up: the message says why, naming
// the file as name (when path is a temporary file for it) or else as path.
// The colours of the footage the frames written come from, for the writers' tags: a run sets it
// once, before its outputs open, when its sources agree on one description. Untold, YUV is tagged
// as BT.601.
void SetFootageColours(const media::ColourTags& tags);

// How the footage's pictures are shown (their turn and field order), for the writers: set once,
// before the outputs open, as the colours are. Untold, pictures are upright and progressive.
void SetFootagePicture(const media::PictureTags& tags);
media::PictureTags FootagePicture();

// Whether a file of kind keeps a display turn (an MP4 track's matrix), and a field order written
// with codec (Matroska's and YUV4MPEG's headers, H.264's stream). The others are shown as their
// pixels lie.
bool HoldsRotation(OutputKind kind);
bool HoldsFieldOrder(OutputKind kind, std::string_view codec);

// encoder: the user's choice of codec and quality for .mp4, .mkv and .avi (the defaults untold).
// budget: the run's, which the encoder's own memory is charged to before it opens (libx264 with
// fewer threads and less look-ahead where its own would not fit); a MediaError naming the
// budget and its holders when even its smallest setting does not fit.
std::unique_ptr<FrameWriter> OpenFrameWriter(OutputKind kind, const std::string& path,
                                             const VideoInfo& vi, const std::string& name = "",
                                             const EncoderSettings& encoder = {},
                                             std::shared_ptr<host::MemoryBudget> budget = nullptr);

// Writes width x height 8-bit RGB pixels (rows of pitch bytes, top row first) as a PNG file;
// name as above.
void WritePng(const std::string& path, const unsigned char* rgb, int pitch, int width, int height,
              const std::string& name = "");

}  // namespace velmor::output
