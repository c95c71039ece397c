// SPDX-License-Identifier: MIT
#include "host/output/output_file.h"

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

namespace velmor::output {
namespace {

// The temporary files a signal handler must remove, one slot per output open at a time (the
// frames and a report); only async-signal-safe state.
constexpr int kTempSlots = 4;
char gTempPath[kTempSlots][4096];
volatile sig_atomic_t gTempActive[kTempSlots] = {};

void OnSignal(int signal) {
  for (int slot = 0; slot < kTempSlots; ++slot)
    if (gTempActive[slot]) RemoveFile(gTempPath[slot]);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// The signals whose default action ends the process: each removes the temporary files first.
// SIGXFSZ is not among them (it is ignored, see InstallCleanupHandlers).
constexpr int kCleanupSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                   SIGALRM,   SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF,
#if defined(SIGPOLL)
                                   SIGPOLL,
#endif
#if defined(SIGPWR)
                                   SIGPWR,
#endif
#if defined(SIGSTKFLT)
                                   SIGSTKFLT,
#endif
                                   SIGABRT,   SIGSEGV, SIGBUS,  SIGFPE,    SIGILL,  SIGTRAP,
                                   SIGSYS};

// A free slot for a temporary file's path (called with the signals blocked); outputs are opened
// on one thread.
int FreeSlot() {
  for (int slot = 0; slot < kTempSlots; ++slot)
    if (!gTempActive[slot]) return slot;
  errno = EMFILE;
  return -1;
}

// Blocks the cleanup signals for its lifetime, so the handler never sees a half-set path.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kCleanupSignals) sigaddset(&set, signal);
#if defined(SIGRTMIN)
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalBlock() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved_{};
};

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

// The descriptor a path names: standard output or error, /dev/fd/N, /proc/self/fd/N (or this
// process's /proc/PID/fd/N); or -1.
// Such a path is the descriptor itself, whatever file it is open on: it is written as -o - is,
// never replaced (replacing a file the shell opened for `>> log` would lose what log held).
int NamedDescriptor(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  const std::string ownFds = "/proc/" + std::to_string(getpid()) + "/fd/";
  for (const std::string& prefix :
       {std::string("/dev/fd/"), std::string("/proc/self/fd/"), ownFds}) {
    const std::size_t length = prefix.size();
    if (path.compare(0, length, prefix) != 0 || path.size() == length || path.size() > length + 9)
      continue;
    int fd = 0;
    for (std::size_t i = length; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  return -1;
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// The file a chain of symbolic links ends at, whether or not that file exists yet: a link is
// written through, so the link stays and its target is created or replaced. The chain stops at a
// path that names a descriptor (a link to /dev/stdout is standard output, not the file behind it).
std::string FollowLinks(const std::string& target) {
  std::filesystem::path path = target;
  for (int hops = 0;; ++hops) {
    std::error_code error;
    if (NamedDescriptor(path.string()) >= 0 || !std::filesystem::is_symlink(path, error))
      return path.string();
    if (hops == 40) {
      errno = ELOOP;
      Fail("cannot write", target);
    }
    const std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) {
      errno = error.value();
      Fail("cannot write", target);
    }
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

}  // namespace

void InstallCleanupHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  const auto install = [&](int signal) {
    // A signal the process was started with ignored (a shell's background job ignores SIGINT)
    // stays ignored, and a handler another part of the process set first (a sanitizer's fault
    // report, a profiler's SIGPROF) is kept.
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) != 0 || (inherited.sa_flags & SA_SIGINFO) ||
        inherited.sa_handler != SIG_DFL)
      return;
    sigaction(signal, &action, nullptr);
  };
  for (const int signal : kCleanupSignals) install(signal);
#if defined(SIGRTMIN)
  // Real-time signals end the process by default too (those the C library keeps for itself lie
  // below SIGRTMIN).
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) install(signal);
#endif
  ::signal(SIGXFSZ, SIG_IGN);
}

bool NamesStandardOutput(const std::string& target) {
  return target == "-" || NamedDescriptor(target) == STDOUT_FILENO;
}

void ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Opened the wrong way round, so reading or writing it fails as the closed one would.
    const int placeholder = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
    if (placeholder >= 0 && placeholder != fd) close(placeholder);
  }
}

OutputFile::OutputFile(const std::string& target, Temporary temporary) : target_(target) {
  if (target.empty()) {
    errno = ENOENT;
    Fail("cannot write", target);
  }
  if (target == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  const std::string path = FollowLinks(target);
  if (const int named = NamedDescriptor(path); named >= 0) {
    const int flags = fcntl(named, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      Fail("cannot write", target);
    }
    fd_ = named;
    return;
  }
  std::error_code error;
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
  // A file the user may not write is refused, as cp and the shell refuse it, though its folder
  // would let a rename replace it.
  if (exists && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    Fail("cannot write", target);
  const std::filesystem::path full(path);
  const std::filesystem::path dir = full.has_parent_path() ? full.parent_path() : ".";
  std::string name = ".";  // built in steps: GCC 12 misreads "." + string (-Wrestrict)
  name += full.filename().string();
  name += ".velmor-XXXXXX";
  // Checked now, not when the finished file is renamed at the end of a long render.
  if (const long nameMax = pathconf(dir.c_str(), _PC_NAME_MAX); nameMax > 0) {
    if (full.filename().string().size() > static_cast<std::size_t>(nameMax)) {
      errno = ENAMETOOLONG;
      Fail("cannot write", target);
    }
    if (name.size() > static_cast<std::size_t>(nameMax)) name = ".velmor-XXXXXX";
  }
  const std::string pattern = (dir / name).string();
  if (pattern.size() >= sizeof gTempPath[0]) {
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
    slot_ = FreeSlot();
    if (slot_ < 0) Fail("cannot create a temporary file for", target);
    std::memcpy(gTempPath[slot_], pattern.c_str(), pattern.size() + 1);
    fd_ = MakeTemporary(gTempPath[slot_]);  // creates the file exclusively
    if (fd_ < 0) Fail("cannot create a temporary file for", target);
    gTempActive[slot_] = 1;
    tempPath_ = gTempPath[slot_];
  }
  ownsFd_ = true;
  target_ = path;
  // The replacement keeps an existing file's owner, where the process may give it (root; or the
  // group, for an owner in it), and its permissions; a new file gets the usual ones. Hard links
  // to the old file keep the old contents: a rename makes a new file.
  struct stat info {};
  const bool replaces = exists && stat(path.c_str(), &info) == 0;
  if (replaces && (info.st_uid != geteuid() || info.st_gid != getegid())) {
    if (fchown(fd_, info.st_uid, info.st_gid) != 0 &&
        fchown(fd_, static_cast<uid_t>(-1), info.st_gid) != 0) {
      // Not allowed: the replacement belongs to whoever runs velmor-run, like any new file.
    }
  }
  const mode_t mode = replaces ? static_cast<mode_t>(info.st_mode & 07777) : NewFileMode();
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
    std::string name = tempPattern_;
    // mkstemp only to choose a free name: the name is then given to the unnamed file instead.
    const int placeholder = mkstemp(name.data());
    if (placeholder < 0) Fail("cannot create a temporary file for", target_);
    close(placeholder);
    unlink(name.c_str());
    const SignalBlock block;
    slot_ = FreeSlot();
    if (slot_ < 0) Fail("cannot name the temporary file for", target_);
    std::memcpy(gTempPath[slot_], name.c_str(), name.size() + 1);
    if (linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      gTempActive[slot_] = 1;
      tempPath_ = name;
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
    ReleaseSlot();
    tempPath_.clear();
  }
  committed_ = true;
}

void OutputFile::ReleaseSlot() {
  if (slot_ >= 0) gTempActive[slot_] = 0;
  slot_ = -1;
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
    ReleaseSlot();
    tempPath_.clear();
  }
}

}  // namespace velmor::output
