#include "cli/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <unistd.h>

// The system calls used below, reporting failures through errno (Windows has its own file).
namespace {
constexpr int kOpenWrite = O_WRONLY | O_CLOEXEC;
ssize_t WriteFd(int fd, const void* data, std::size_t size) {
  return write(fd, data, size);
}
int CloseFd(int fd) {
  return close(fd);
}
int RemoveFile(const char* path) {
  return unlink(path);
}
int OpenFd(const char* path, int flags) {
  return open(path, flags);
}
int MakeTemporary(char* pattern) {
  return mkstemp(pattern);
}
int ReplaceFile(const char* from, const char* to) {
  return std::rename(from, to);
}
}  // namespace

namespace velmor::cli {
namespace {

// The temporary file a signal handler must remove; only async-signal-safe state.
char gTempPath[4096];
volatile sig_atomic_t gTempActive = 0;

void OnSignal(int signal) {
  if (gTempActive) RemoveFile(gTempPath);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Blocks SIGINT and SIGTERM for its lifetime, so the handler never sees a half-set path.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved_{};
};

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

void InstallCleanupHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::OutputFile(const std::string& target, Temporary temporary) : target_(target) {
  if (target == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  // A link is followed, so the file it names is the one replaced and the link stays.
  std::string path = target;
  std::error_code error;
  if (std::filesystem::is_symlink(path, error)) {
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (!error) path = resolved.string();
  }
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  const bool exists = !error && std::filesystem::exists(status);
  const bool device = exists && !std::filesystem::is_regular_file(status);
  if (device) {
    // A device, FIFO or socket: written in place, never renamed over.
    fd_ = OpenFd(path.c_str(), kOpenWrite);
    if (fd_ < 0) Fail("cannot open", target);
    ownsFd_ = true;
    return;
  }
  const std::filesystem::path full(path);
  const std::filesystem::path dir = full.has_parent_path() ? full.parent_path() : ".";
  std::string name = ".";  // built in steps: GCC 12 misreads "." + string (-Wrestrict)
  name += full.filename().string();
  name += ".velmor-XXXXXX";
  const std::string pattern = (dir / name).string();
  if (pattern.size() >= sizeof gTempPath) {
    errno = ENAMETOOLONG;
    Fail("cannot write", target);
  }
  tempPattern_ = pattern;
#if defined(O_TMPFILE)
  // The file is named at the end through /proc/self/fd; without /proc it must have a name.
  if (temporary == Temporary::kUnnamedWherePossible && access("/proc/self/fd", X_OK) == 0) {
    fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // Not every file system has unnamed files; those fall back to a named one.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      Fail("cannot create a temporary file for", target);
    }
    unnamed_ = fd_ >= 0;
  }
#else
  (void)temporary;
#endif
  if (!unnamed_) {
    const SignalBlock block;
    std::memcpy(gTempPath, pattern.c_str(), pattern.size() + 1);
    fd_ = MakeTemporary(gTempPath);  // creates the file exclusively
    if (fd_ < 0) Fail("cannot create a temporary file for", target);
    gTempActive = 1;
    tempPath_ = gTempPath;
  }
  ownsFd_ = true;
  target_ = path;
  // The replacement keeps an existing file's permissions; a new file gets the usual ones.
  struct stat info {};
  const mode_t mode = exists && stat(path.c_str(), &info) == 0
                          ? static_cast<mode_t>(info.st_mode & 07777)
                          : NewFileMode();
  if (fchmod(fd_, mode) != 0) {
    const int saved = errno;
    Discard();
    errno = saved;
    Fail("cannot write", target);
  }
}

OutputFile::~OutputFile() {
  if (!committed_) Discard();
}

void OutputFile::Write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const auto written = WriteFd(fd_, p, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", target_ == "-" ? std::string("standard output") : target_);
    }
    p += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::string OutputFile::WriterPath() const {
  if (unnamed_) return "/proc/self/fd/" + std::to_string(fd_);
  return tempPath_.empty() ? target_ : tempPath_;
}

// The unnamed file gets a name beside the target, for the instant until the rename; from here on
// it is a named temporary file like any other. Needs /proc to reach the file by its descriptor.
void OutputFile::NameUnnamedFile() {
#if defined(O_TMPFILE)
  const std::string fdPath = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0;; ++attempt) {
    std::memcpy(gTempPath, tempPattern_.c_str(), tempPattern_.size() + 1);
    // mkstemp only to choose a free name: the name is then given to the unnamed file instead.
    const int placeholder = mkstemp(gTempPath);
    if (placeholder < 0) Fail("cannot create a temporary file for", target_);
    close(placeholder);
    unlink(gTempPath);
    const SignalBlock block;
    if (linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, gTempPath, AT_SYMLINK_FOLLOW) == 0) {
      gTempActive = 1;
      tempPath_ = gTempPath;
      unnamed_ = false;
      return;
    }
    if (errno != EEXIST || attempt == 100) {
      const int saved = errno;
      Discard();
      errno = saved;
      Fail("cannot name the temporary file for", target_);
    }
  }
#endif
}

void OutputFile::Commit() {
  if (unnamed_) NameUnnamedFile();
  if (ownsFd_) {
    const int fd = fd_;
    fd_ = -1;
    ownsFd_ = false;
    if (CloseFd(fd) != 0) {
      const int saved = errno;
      Discard();
      errno = saved;
      Fail("cannot write", target_);
    }
  }
  if (!tempPath_.empty()) {
    if (ReplaceFile(tempPath_.c_str(), target_.c_str()) != 0) {
      const int saved = errno;
      Discard();
      errno = saved;
      Fail("cannot replace", target_);
    }
    const SignalBlock block;
    gTempActive = 0;
    tempPath_.clear();
  }
  committed_ = true;
}

void OutputFile::Discard() {
  // An unnamed file goes with its last descriptor.
  if (ownsFd_ && fd_ >= 0) CloseFd(fd_);
  ownsFd_ = false;
  unnamed_ = false;
  fd_ = -1;
  if (!tempPath_.empty()) {
    const SignalBlock block;
    RemoveFile(tempPath_.c_str());
    gTempActive = 0;
    tempPath_.clear();
  }
}

}  // namespace velmor::cli
