// SPDX-License-Identifier: MIT
#include "host/sources/video_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "host/signature.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace velmor::host {
namespace {

// Recognises a video file and keeps its index (picture hashes, seek points and a thread count) in
// a cache folder between runs. The identity made by IdentifyFile is stored with an index and must
// match when the index is loaded again. Loading, storing and dropping all ask IndexCacheFolder for
// a usable folder and name the file by a hash of the absolute path, so they meet at the same file.
// The loader reads the fields in the order the storing side writes them. A cache that cannot be
// used gives no index instead of an error.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

// The shifts carry high bits down, which multiplication alone never does. Each step can be undone,
// so two different words never mix to the same value.
uint64_t Mix(uint64_t value) {
  value ^= value >> 31;
  value *= kPrime2;
  value ^= value >> 29;
  return value;
}

// A 64-bit hash of bytes, four independent lanes so the multiplies overlap.
class Hasher {
 public:
  // Each lane starts from its own multiple of the prime, so the same word gives a different result
  // in another lane.
  explicit Hasher(uint64_t seed = 0) {
    for (int i = 0; i < 4; ++i) lanes_[i] = seed + kPrime1 * static_cast<uint64_t>(i + 1);
  }

  void Add(const uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    // For 45 bytes, one round takes 32 bytes, the next loop takes one 8-byte word into lane 0, and
    // the last 5 bytes go into the tail.
    for (; at + 32 <= size; at += 32) {
      for (int i = 0; i < 4; ++i) {
        uint64_t word;
        std::memcpy(&word, data + at + 8 * static_cast<std::size_t>(i), 8);
        lanes_[i] = (lanes_[i] ^ Mix(word)) * kPrime1;
      }
    }
    for (; at + 8 <= size; at += 8) {
      uint64_t word;
      std::memcpy(&word, data + at, 8);
      lanes_[0] = (lanes_[0] ^ Mix(word)) * kPrime1;
    }
    // "ab" gives 0x026162 and "ab\0" gives 0x03616200. This step runs even with no bytes left
    // over, so the same data split over two Add calls hashes differently from one call.
    uint64_t tail = size;  // the length keeps "ab" and "ab\0" apart
    for (; at < size; ++at) tail = (tail << 8) | data[at];
    lanes_[1] = (lanes_[1] ^ Mix(tail)) * kPrime1;
  }

  void AddValue(uint64_t value) { lanes_[2] = (lanes_[2] ^ Mix(value)) * kPrime1; }

  // Folds the lanes in order without changing them, so more can be added after a value is taken.
  uint64_t Value() const {
    uint64_t h = 0;
    for (uint64_t lane : lanes_) h = Mix(h ^ lane) * kPrime1;
    return Mix(h);
  }

 private:
  uint64_t lanes_[4];
};

uint64_t HashBytes(const void* data, std::size_t size) {
  Hasher hasher;
  hasher.Add(static_cast<const uint8_t*>(data), size);
  return hasher.Value();
}

constexpr char kMagic[8] = {'V', 'L', 'M', 'R', 'I', 'D', 'X', '1'};
// Must change whenever the stored fields, their order or their widths change: a file with another
// number is refused and its index built again.
constexpr uint32_t kFormatVersion = 5;
// The largest cache file read: an index of 20 million frames.
constexpr std::size_t kMostCacheBytes = std::size_t{256} << 20;
// Bytes of the file's start and end that go into its identity.
constexpr std::size_t kEdgeBytes = 64 * 1024;

// Little helpers for the cache file's fields, in the machine's own byte order (a file from another
// machine fails its checksum or its magic and is rebuilt).
class Writer {
 public:
  // Copies the value's raw bytes, so T must be trivially copyable, and its size becomes part of
  // the file's layout.
  template <typename T>
  void Put(const T& value) {
    const auto* bytes = reinterpret_cast<const char*>(&value);
    data_.append(bytes, sizeof value);
  }
  void PutText(const std::string& text) {
    Put(static_cast<uint32_t>(text.size()));
    data_ += text;
  }
  std::string& Data() { return data_; }

 private:
  std::string data_;
};

// Holds a reference, so the string must outlive the reader. at_ never passes the end, which keeps
// the subtractions from wrapping; comparing what is left with a size also avoids overflow when a
// stored length is huge.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  template <typename T>
  bool Get(T& value) {
    if (data_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, data_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool GetText(std::string& text) {
    uint32_t size = 0;
    if (!Get(size) || data_.size() - at_ < size) return false;
    text.assign(data_, at_, size);
    at_ += size;
    return true;
  }
  std::size_t Left() const { return data_.size() - at_; }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

// Sixteen hex digits and ".index" make 22 characters. Two paths could share a hash, which is why
// the full path is stored in the file and compared on loading.
std::string CacheFileFor(const std::string& folder, const std::string& path) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.index",
                static_cast<unsigned long long>(HashBytes(path.data(), path.size())));
  return (std::filesystem::path(folder) / name).string();
}

#if defined(_WIN32)
long ProcessId() {
  return _getpid();
}
#endif

// Works on the text of the path and does not resolve links, so a file reached through two names
// gets two indexes. If it fails, the path is used as given.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

// Hashes the picture's own bytes row by row and leaves out the padding after each row, which may
// differ between equal pictures. Format and size go in first, so equal bytes in another shape
// differ.
uint64_t PictureHash(const AVFrame& frame) {
  Hasher hasher(0x5EED);
  const auto format = static_cast<AVPixelFormat>(frame.format);
  hasher.AddValue(static_cast<uint64_t>(frame.format));
  hasher.AddValue(static_cast<uint64_t>(frame.width));
  hasher.AddValue(static_cast<uint64_t>(frame.height));
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (!desc) return hasher.Value();
  const int planes = av_pix_fmt_count_planes(format);
  for (int plane = 0; plane < planes && plane < AV_NUM_DATA_POINTERS; ++plane) {
    const int rowBytes = av_image_get_linesize(format, frame.width, plane);
    const bool chroma = plane == 1 || plane == 2;
    // Rounded up, so an odd height keeps its last chroma row: 1081 rows in 4:2:0 have 541 chroma
    // rows.
    const int rows = chroma ? AV_CEIL_RSHIFT(frame.height, desc->log2_chroma_h) : frame.height;
    if (rowBytes <= 0 || !frame.data[plane]) continue;
    // The row offset is computed in a signed type because linesize is negative for a picture
    // stored bottom up.
    for (int y = 0; y < rows; ++y)
      hasher.Add(frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane],
                 static_cast<std::size_t>(rowBytes));
  }
  // The pixels of a paletted picture are indexes, so without the 256 four-byte colours two
  // pictures that look different could hash the same.
  if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && frame.data[1]) hasher.Add(frame.data[1], 256 * 4);
  return hasher.Value();
}

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileIdentity identity;
  identity.size = static_cast<uint64_t>(info.st_size);
#if defined(__APPLE__)
  identity.modified = int64_t{info.st_mtimespec.tv_sec} * 1000000000 + info.st_mtimespec.tv_nsec;
#elif defined(_WIN32)
  identity.modified = int64_t{info.st_mtime} * 1000000000;
#else
  identity.modified = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  identity.changed = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
#endif
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.device = static_cast<uint64_t>(info.st_dev);
  // Ties an index to the libavcodec version in use, as another version may decode the same file
  // differently.
  identity.decoderVersion = avcodec_version();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string edges(std::min<uint64_t>(identity.size, kEdgeBytes), '\0');
  in.read(edges.data(), static_cast<std::streamsize>(edges.size()));
  // The tail starts after the head at the earliest, so no byte is taken twice: of 100000 bytes,
  // the first 65536 and the last 34464 are read.
  if (identity.size > kEdgeBytes) {
    const std::size_t tail =
        static_cast<std::size_t>(std::min<uint64_t>(identity.size - kEdgeBytes, kEdgeBytes));
    in.seekg(static_cast<std::streamoff>(identity.size - tail));
    std::string end(tail, '\0');
    in.read(end.data(), static_cast<std::streamsize>(end.size()));
    edges += end;
  }
  // A short read also fails the stream, so a file that shrank after stat gets no identity.
  if (!in) return std::nullopt;
  identity.headTail = HashBytes(edges.data(), edges.size());
  return identity;
}

namespace {

// The folder the settings name, before it is checked; "" when the cache is off.
std::string ConfiguredFolder() {
  // A setting that is not empty decides alone: when it turns the cache off, the default folders
  // below are not tried. An empty one counts as unset.
  if (const char* setting = std::getenv("VELMOR_INDEX_CACHE"); setting && *setting) {
    const std::string value = setting;
    // Anything but an absolute folder is off here (the environment's settings refuse it).
    if (SameName(value, "off") || !std::filesystem::path(value).is_absolute()) return "";
    return value;
  }
#ifdef _WIN32
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    return (std::filesystem::path(local) / "velmor" / "index").string();
  return "";
#else
  // A relative XDG_CACHE_HOME is passed over and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && xdg[0] == '/')
    return (std::filesystem::path(xdg) / "velmor" / "index").string();
  if (const char* home = std::getenv("HOME"); home && *home)
    return (std::filesystem::path(home) / ".cache" / "velmor" / "index").string();
  return "";
#endif
}

// Says once per folder, on standard error, why a cache folder is not used.
void WarnOnce(const std::string& folder, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!warned.insert(folder).second) return;
  std::string line = "velmor: warning: the index cache folder '" + folder + "' " + why +
                     ": it is not used (VELMOR_INDEX_CACHE=off or another folder)";
  // Keeps control characters in a folder's name from splitting the line or reaching the terminal.
  // The cast leaves bytes from 0x80 up, as in UTF-8 names, unchanged where char is signed.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Whether folder may hold indexes: made (mode 0700) when missing, and private to the user.
bool PrivateFolder(const std::string& folder) {
#if defined(_WIN32)
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return !error;
#else
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    std::error_code error;
    const std::filesystem::path path(folder);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    // EEXIST is accepted because another process may have made the folder since the first stat.
    // The second stat then lets the checks below judge what is really there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::stat(folder.c_str(), &info) != 0) return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    WarnOnce(folder, "is not a folder");
    return false;
  }
  if (info.st_uid != geteuid()) {
    WarnOnce(folder, "belongs to another user");
    return false;
  }
  // Mode 0755 passes, while 0775 is refused for its group write bit.
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    WarnOnce(folder, "may be written by other users");
    return false;
  }
  return true;
#endif
}

// The cache file's bytes: a regular file, opened without following a link and without waiting
// (a FIFO put in its place), at most kMostCacheBytes; nothing otherwise.
std::optional<std::string> ReadCacheFile(const std::string& file) {
#if defined(_WIN32)
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
#else
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> data;
  // Asked of the open descriptor, so the answer is about the very file that is read, even if the
  // name is given to another meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<uint64_t>(info.st_size) <= kMostCacheBytes) {
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    // read may return less than asked. If the file ends early, got stays short and nothing is
    // returned, never a half-filled string.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) data = std::move(bytes);
  }
  ::close(fd);
  return data;
#endif
}

}  // namespace

// Checks the folder anew on each call, and may create it.
std::string IndexCacheFolder() {
  const std::string folder = ConfiguredFolder();
  if (folder.empty() || !PrivateFolder(folder)) return "";
  return folder;
}

void DropCachedIndex(const std::string& path) {
  const std::string folder = IndexCacheFolder();
  if (folder.empty()) return;
  std::error_code error;
  // The error is ignored: having no cached index to remove is a normal case.
  std::filesystem::remove(CacheFileFor(folder, AbsolutePath(path)), error);
}

std::optional<VideoIndex> LoadCachedIndex(const std::string& path, const FileIdentity& identity,
                                          int stream) {
  const std::string folder = IndexCacheFolder();
  if (folder.empty()) return std::nullopt;
  const std::string absolute = AbsolutePath(path);
  const std::optional<std::string> read = ReadCacheFile(CacheFileFor(folder, absolute));
  if (!read) return std::nullopt;
  const std::string& data = *read;
  // At least 16 bytes, magic and checksum, so the size subtractions below cannot wrap.
  if (data.size() < sizeof kMagic + sizeof(uint64_t) ||
      std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  uint64_t checksum = 0;
  std::memcpy(&checksum, data.data() + data.size() - sizeof checksum, sizeof checksum);
  if (HashBytes(data.data(), data.size() - sizeof checksum) != checksum) return std::nullopt;

  const std::string body = data.substr(sizeof kMagic, data.size() - sizeof kMagic - 8);
  Reader reader(body);
  uint32_t version = 0;
  FileIdentity stored;
  int32_t storedStream = -1;
  std::string storedPath;
  uint32_t frames = 0, seekPoints = 0;
  int32_t threads = -1;
  if (!reader.Get(version) || version != kFormatVersion || !reader.Get(stored.size) ||
      !reader.Get(stored.modified) || !reader.Get(stored.changed) || !reader.Get(stored.inode) ||
      !reader.Get(stored.device) || !reader.Get(stored.headTail) ||
      !reader.Get(stored.decoderVersion) || !reader.Get(storedStream) ||
      !reader.GetText(storedPath) || !reader.Get(threads) || !reader.Get(frames) ||
      !reader.Get(seekPoints))
    return std::nullopt;
  if (!(stored == identity) || storedStream != stream || storedPath != absolute || threads < 0 ||
      threads > 64)
    return std::nullopt;
  constexpr std::size_t kSeekPointBytes = 8 + 8 + 4;
  // The counts must account for exactly the bytes left, so they cannot ask for more memory than
  // the file justifies, and the reads below cannot run short. For 100 frames and 4 seek points
  // that is 800 + 80 = 880 bytes.
  if (frames == 0 ||
      reader.Left() != std::size_t{frames} * 8 + std::size_t{seekPoints} * kSeekPointBytes)
    return std::nullopt;
  VideoIndex index;
  index.threads = threads;
  index.hashes.resize(frames);
  for (uint64_t& hash : index.hashes) reader.Get(hash);
  index.seekPoints.resize(seekPoints);
  // Seek points must rise strictly and lie inside the index. Starting at -1 lets the first be
  // frame 0; a repeated frame is refused.
  int previous = -1;
  for (SeekPoint& point : index.seekPoints) {
    int32_t frame = 0;
    reader.Get(point.pos);
    reader.Get(point.time);
    reader.Get(frame);
    if (frame <= previous || frame >= static_cast<int32_t>(frames)) return std::nullopt;
    point.frame = frame;
    previous = frame;
  }
  return index;
}

void StoreCachedIndex(const std::string& path, const FileIdentity& identity, int stream,
                      const VideoIndex& index) {
  const std::string folder = IndexCacheFolder();
  if (folder.empty() || index.hashes.empty()) return;
  const std::string absolute = AbsolutePath(path);
  Writer writer;
  writer.Data().append(kMagic, sizeof kMagic);
  writer.Put(kFormatVersion);
  writer.Put(identity.size);
  writer.Put(identity.modified);
  writer.Put(identity.changed);
  writer.Put(identity.inode);
  writer.Put(identity.device);
  writer.Put(identity.headTail);
  writer.Put(identity.decoderVersion);
  writer.Put(static_cast<int32_t>(stream));
  writer.PutText(absolute);
  writer.Put(static_cast<int32_t>(index.threads));
  writer.Put(static_cast<uint32_t>(index.hashes.size()));
  writer.Put(static_cast<uint32_t>(index.seekPoints.size()));
  for (uint64_t hash : index.hashes) writer.Put(hash);
  for (const SeekPoint& point : index.seekPoints) {
    writer.Put(point.pos);
    writer.Put(point.time);
    writer.Put(static_cast<int32_t>(point.frame));
  }
  // The hash is computed before Put appends it, so it covers everything but itself, as the loader
  // expects.
  writer.Put(HashBytes(writer.Data().data(), writer.Data().size()));

  std::error_code error;
  // Written beside its final name and renamed, so a reader never sees half a file.
  const std::string target = CacheFileFor(folder, absolute);
#if defined(_WIN32)
  // The process id separates processes and the counter separates writes within one, so no two
  // share a partial file.
  static std::atomic<unsigned> written{0};
  const std::string partial =
      target + "." + std::to_string(ProcessId()) + "-" + std::to_string(written++) + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(writer.Data().data(), static_cast<std::streamsize>(writer.Data().size()));
    if (!out.flush()) {
      out.close();
      std::filesystem::remove(partial, error);
      return;
    }
  }
#else
  // A new file of a name no one can guess, created exclusively: nothing planted is written
  // through.
  std::string partial = target + ".part-XXXXXX";
  // Fills in the X's within partial itself, which therefore holds the real name for the rename or
  // removal below.
  const int fd = ::mkstemp(partial.data());
  if (fd < 0) return;
  const char* bytes = writer.Data().data();
  std::size_t left = writer.Data().size();
  bool written = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  // close comes first in the condition so that it runs even after a failed write; it can also
  // report a write error that came late.
  if (::close(fd) != 0 || !written) {
    std::filesystem::remove(partial, error);
    return;
  }
#endif
  // Replaces any older index in one step. If it fails, the older one stays and the partial file is
  // removed.
  std::filesystem::rename(partial, target, error);
  if (error) std::filesystem::remove(partial, error);
}

}  // namespace velmor::host
