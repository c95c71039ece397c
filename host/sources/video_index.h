// SPDX-License-Identifier: MIT
// The frame index of a video file: what a linear decode of its first video stream puts out, one
// entry per picture, plus the places a decode may start from. VideoSource builds it by decoding the
// whole stream once, and keeps it in a cache folder so the next open of the same file reads it
// back instead.
//
// Every picture is known by a hash of its decoded pixels. A decode that starts anywhere but the
// beginning hands out a picture as frame n only when its hash is the n-th of the index, so a seek
// that lands somewhere else, a key flag that lies or a damaged packet can never shift the
// numbering: the source then starts earlier and decodes forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace velmor::host {

// A packet of the stream whose picture the decoder marked as a key frame: a decode started there
// needs nothing before it.
struct SeekPoint {
  int64_t pos;   // its byte position in the file, -1 when unknown
  int64_t time;  // its decode time (else presentation time) in the stream's time base, or
                 // AV_NOPTS_VALUE
  int frame;     // the frame number of its picture
};

struct VideoIndex {
  std::vector<uint64_t> hashes;       // one per frame, in output order
  std::vector<SeekPoint> seekPoints;  // by frame number
  int threads = 0;  // 1: the stream met damage, and every decode uses one thread; 0: frame threads

  int FrameCount() const { return static_cast<int>(hashes.size()); }
};

// A hash of a decoded picture: its format, size and the visible bytes of every plane.
uint64_t PictureHash(const AVFrame& frame);

// What identifies a file's contents for the cache: its size, modification time, the change time
// and number of its inode (which no user can set back: a file rewritten with its size and
// modification time kept still changes them), a hash of its first and last bytes, and the decoder
// library's version (another version may decode damaged
// pictures differently). The thread count is not part of it: a sound stream gives the same pictures
// at any count, and a damaged one is indexed and decoded on one thread (VideoIndex::threads).
struct FileIdentity {
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds since the epoch
  int64_t changed = 0;   // the inode's change time, nanoseconds since the epoch
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t headTail = 0;
  uint32_t decoderVersion = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path, or nothing when it cannot be read.
std::optional<FileIdentity> IdentifyFile(const std::string& path);

// The folder index files are kept in: VELMOR_INDEX_CACHE when it names one (an absolute path),
// else the user's cache folder ($XDG_CACHE_HOME or ~/.cache on Linux, %LOCALAPPDATA% on Windows)
// plus "velmor/index". Empty when the cache is off (VELMOR_INDEX_CACHE=off, in any case), the
// setting is not valid, or no folder is known.
//
// The folder is private: made with mode 0700, and used only while it belongs to the user and no
// one else may write to it; another is refused with a warning on standard error (once). Its files
// are opened without following links, only regular files are read, and new ones are written to a
// temporary file of an unpredictable name, created exclusively, then renamed into place.
std::string IndexCacheFolder();

// Removes the index kept for path (one found stale while decoding).
void DropCachedIndex(const std::string& path);

// The index kept for path, when the cache holds one for exactly this identity and stream; a
// missing, damaged, foreign or stale cache file gives nothing.
std::optional<VideoIndex> LoadCachedIndex(const std::string& path, const FileIdentity& identity,
                                          int stream);

// Keeps index for path; a cache that cannot be written is left alone (the index is only slower to
// get next time).
void StoreCachedIndex(const std::string& path, const FileIdentity& identity, int stream,
                      const VideoIndex& index);

}  // namespace velmor::host
