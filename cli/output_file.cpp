#include "cli/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace velmor::cli {
namespace {

// The temporary file a signal handler must remove; only async-signal-safe state.
char gTempPath[4096];
volatile sig_atomic_t gTempActive = 0;

void OnSignal(int signal) {
  if (gTempActive) unlink(gTempPath);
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
  sigset_t saved_;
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
}

OutputFile::OutputFile(const std::string& target) : target_(target) {
  if (target == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  // A link is followed, so the file it names is the one replaced and the link stays.
  std::string path = target;
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (!error) path = resolved.string();
  }
  const bool exists = stat(path.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    // A device, FIFO or socket: written in place, never renamed over.
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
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
  {
    const SignalBlock block;
    std::memcpy(gTempPath, pattern.c_str(), pattern.size() + 1);
    fd_ = mkstemp(gTempPath);  // creates the file exclusively
    if (fd_ < 0) Fail("cannot create a temporary file for", target);
    gTempActive = 1;
    tempPath_ = gTempPath;
  }
  ownsFd_ = true;
  target_ = path;
  const mode_t mode = exists ? static_cast<mode_t>(info.st_mode & 07777) : NewFileMode();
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
    const ssize_t written = write(fd_, p, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", target_ == "-" ? std::string("standard output") : target_);
    }
    p += written;
    size -= static_cast<std::size_t>(written);
  }
}

void OutputFile::Commit() {
  if (ownsFd_) {
    const int fd = fd_;
    fd_ = -1;
    ownsFd_ = false;
    if (close(fd) != 0) {
      const int saved = errno;
      Discard();
      errno = saved;
      Fail("cannot write", target_);
    }
  }
  if (!tempPath_.empty()) {
    if (rename(tempPath_.c_str(), target_.c_str()) != 0) {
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
  if (ownsFd_ && fd_ >= 0) close(fd_);
  ownsFd_ = false;
  fd_ = -1;
  if (!tempPath_.empty()) {
    const SignalBlock block;
    unlink(tempPath_.c_str());
    gTempActive = 0;
    tempPath_.clear();
  }
}

}  // namespace velmor::cli
