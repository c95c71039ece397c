#include "host/sources/standard_input.h"

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/media/media_error.h"
#endif

namespace velmor::host {

#if defined(__linux__)
namespace {

using media::MediaError;

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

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

// Everything standard input holds, to its end, into a new unnamed file; its descriptor.
int CopyStandardInput(const std::string& name) {
  const std::string dir = TemporaryDirectory();
  const auto cannotWrite = [&] {
    return MediaError("cannot copy " + Quoted(name) + " into the temporary directory " +
                      Quoted(dir) + ": " + std::strerror(errno));
  };
  const int fd = OpenUnnamedFile(dir);
  if (fd < 0) throw cannotWrite();
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, block.data(), block.size());
    if (got == 0) return fd;
    if (got > 0) {
      if (!WriteAll(fd, block.data(), static_cast<std::size_t>(got))) {
        const MediaError error = cannotWrite();
        close(fd);
        throw error;
      }
      continue;
    }
    if (errno == EINTR) continue;
    // A pipe inherited in non-blocking mode: wait for its writer.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{STDIN_FILENO, POLLIN, 0};
      if (poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    const MediaError error("cannot read " + Quoted(name) + ": " + std::strerror(errno));
    close(fd);
    throw error;
  }
}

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
      copy = CopyStandardInput(path);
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
