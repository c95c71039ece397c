// SPDX-License-Identifier: MIT
#include "host/sources/standard_input.h"

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/media/ffmpeg.h"
#include "host/media/media_error.h"

extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace velmor::host {

#if defined(__linux__)
namespace {

using media::MediaError;

// The copy goes in blocks of the size of the start FFmpeg's probe looks at to tell the format: the
// first is read whole and probed before anything is copied.
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;
// Room the copy leaves free in the temporary directory's file system.
constexpr uint64_t kKeptFree = uint64_t{64} << 20;

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A file in dir that no name reaches: O_TMPFILE where the file system has it, else a named one
// removed at once.
int OpenUnnamedFile(const std::string& dir) {
#if defined(O_TMPFILE)
  if (const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return fd;
#endif
  std::string pattern = dir + "/.velmor-stdin-XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads into block from from until it is full or the input ends; the bytes read.
std::size_t ReadFull(int from, std::vector<char>& block, const std::string& name) {
  std::size_t got = 0;
  while (got < block.size()) {
    const ssize_t n = read(from, block.data() + got, block.size() - got);
    if (n == 0) break;
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A pipe inherited in non-blocking mode: wait for its writer.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{from, POLLIN, 0};
      if (poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    throw MediaError("cannot read " + Quoted(name) + ": " + std::strerror(errno));
  }
  return got;
}

// Refuses a start that is empty or that no demuxer FFmpeg has takes as its format, as opening
// the whole copy would, before anything is copied.
void CheckStart(const std::vector<char>& start, std::size_t size, const std::string& name) {
  if (size == 0) throw MediaError("cannot open " + Quoted(name) + ": it is empty");
  std::vector<unsigned char> padded(size + AVPROBE_PADDING_SIZE, 0);
  std::memcpy(padded.data(), start.data(), size);
  AVProbeData probe{};
  probe.filename = "";
  probe.buf = padded.data();
  probe.buf_size = static_cast<int>(size);
  int score = 0;
  if (!av_probe_input_format2(&probe, 1, &score)) {
    throw MediaError("cannot open " + Quoted(name) + ": " + media::ErrorText(AVERROR_INVALIDDATA));
  }
}

}  // namespace

int CopyStream(int from, const std::string& name, const std::string& dir, uint64_t limit) {
  const auto cannotWrite = [&](int error) {
    return MediaError("cannot copy " + Quoted(name) + " into the temporary directory " +
                      Quoted(dir) + ": " + std::strerror(error));
  };
  std::vector<char> block(kCopyBlock);
  std::size_t got = ReadFull(from, block, name);
  CheckStart(block, got, name);
  const int fd = OpenUnnamedFile(dir);
  if (fd < 0) throw cannotWrite(errno);
  uint64_t copied = 0;
  try {
    for (;;) {
      if (copied + got > limit) {
        throw MediaError("cannot copy " + Quoted(name) + ": it holds more than the " +
                         std::to_string(limit >> 20) +
                         " MB a pipe may (give the file by its name)");
      }
      struct statvfs space {};
      if (fstatvfs(fd, &space) == 0 &&
          uint64_t{space.f_bavail} * space.f_frsize < kKeptFree + got) {
        throw MediaError("cannot copy " + Quoted(name) + " into the temporary directory " +
                         Quoted(dir) + ": it would leave less than " +
                         std::to_string(kKeptFree >> 20) + " MB free (TMPDIR sets another)");
      }
      if (!WriteAll(fd, block.data(), got)) throw cannotWrite(errno);
      copied += got;
      if (got < block.size()) break;  // the end of the input
      got = ReadFull(from, block, name);
      if (got == 0) break;
    }
  } catch (...) {
    close(fd);
    throw;
  }
  return fd;
}

namespace {

bool NamesPipedStandardInput(const std::string& path) {
  struct stat input {};
  if (fstat(STDIN_FILENO, &input) != 0 || !S_ISFIFO(input.st_mode)) return false;
  struct stat named {};
  return stat(path.c_str(), &named) == 0 && named.st_dev == input.st_dev &&
         named.st_ino == input.st_ino;
}

}  // namespace

std::optional<std::string> PipedStandardInputCopy(const std::string& path) {
  if (!NamesPipedStandardInput(path)) return std::nullopt;
  // Kept for the life of the process: the copy has no other name. Opening /proc/self/fd/N opens
  // the file afresh, so every decoder has an offset of its own.
  static std::mutex mutex;
  static bool tried = false;
  static int copy = -1;
  static std::string failure;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!tried) {
    tried = true;
    try {
      copy = CopyStream(STDIN_FILENO, path, TemporaryDirectory(), kMostStandardInputBytes);
    } catch (const MediaError& error) {
      failure = error.what();
    }
  }
  if (copy < 0) throw MediaError(failure);
  return "/proc/self/fd/" + std::to_string(copy);
}

#else

std::optional<std::string> PipedStandardInputCopy(const std::string&) {
  return std::nullopt;
}

#endif

}  // namespace velmor::host
