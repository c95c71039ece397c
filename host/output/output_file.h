// SPDX-License-Identifier: MIT
// Where velmor-run writes: standard output, a device or FIFO written in place, or a regular file
// replaced only when everything was written. A regular (or new) target is written to a temporary
// file beside it, renamed over the target by Commit(); anything short of Commit() removes the
// temporary file, so an error never leaves a partial file nor touches an existing one.
//
// Where the file system allows (Linux, O_TMPFILE), the temporary file has no name until Commit()
// links it beside the target and renames it over: a process killed outright (SIGKILL, a crash)
// leaves nothing behind either. On Windows it is a hidden, temporary file beside the target,
// marked for deletion until Commit(), so that an ended process leaves nothing either
// (output_file_windows.cpp). Elsewhere it is a hidden file beside the target, removed on errors
// and on every signal that ends the process.
//
// An existing regular target the user may not write (a read-only file) is refused before
// anything is written, though its folder would let the rename replace it.
//
// A target that is not a regular file (a device, a FIFO) is written in place, and one that names
// a descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is written through that descriptor, as
// "-" is: neither is ever renamed over. A symbolic link is written through: its target is
// replaced, or created when missing, and the link stays. A replaced file keeps its permissions
// and, where the process may set it, its owner.
#pragma once

#include <cstddef>
#include <string>

namespace velmor::output {

class OutputFile {
 public:
  enum class Temporary {
    kUnnamedWherePossible,
    kNamed,  // always a named file beside the target, as where O_TMPFILE is missing
  };

  // "-" is standard output. Throws std::runtime_error when the target cannot be opened.
  explicit OutputFile(const std::string& target,
                      Temporary temporary = Temporary::kUnnamedWherePossible);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Throws std::runtime_error on a failed write.
  void Write(const void* data, std::size_t size);
  // Finishes the output: closes it and, for a temporary file, renames it over the target.
  void Commit();

  bool UsesTemporaryFile() const { return unnamed_ || !tempPath_.empty(); }
  // Whether the temporary file has no name (TemporaryPath() is then empty).
  bool UsesUnnamedFile() const { return unnamed_; }
  const std::string& TemporaryPath() const { return tempPath_; }
  // A path through which another writer (FFmpeg's muxers, the PNG writer) writes this output:
  // the temporary file, reached through /proc while it has no name, or the target itself when
  // it is written in place.
  std::string WriterPath() const;

 private:
  void Discard();
  void NameUnnamedFile();
  void ReleaseSlot();  // the signal handlers forget the temporary file

  std::string target_;  // for messages and the final rename
  std::string tempPath_;
  std::string tempPattern_;  // where a named temporary file goes: ".<name>.velmor-XXXXXX"
  bool unnamed_ = false;
  int fd_ = -1;
  bool ownsFd_ = false;
  bool committed_ = false;
  int slot_ = -1;  // the signal handlers' record of the named temporary file
#if defined(_WIN32)
  void* handle_ = nullptr;  // the HANDLE written to
  bool ownsHandle_ = false;
  bool deletePending_ = false;  // the temporary file goes when its handle closes
  std::wstring tempPathWide_;
  std::wstring fullTarget_;  // absolute, for the rename
#endif
};

// Every signal whose default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGXCPU, the real-time signals, ...) removes the temporary files of the OutputFiles open (a few
// at a time: the frames and a report), then ends the process as the signal would have; a signal
// the process inherited as ignored stays ignored, and one with a handler set before (a
// sanitizer's fault report, a profiler's SIGPROF) keeps it. SIGXFSZ is ignored, so that a write
// past the file size limit is a write error, cleaned up like any other. On Windows, Ctrl-C,
// Ctrl-Break and closing the console end the process with STATUS_CONTROL_C_EXIT (0xC000013A), after
// a commit in progress.
void InstallCleanupHandlers();

// Whether target is standard output: "-" or a path naming its descriptor (/dev/stdout, ...).
bool NamesStandardOutput(const std::string& target);

// Puts a placeholder on standard input, output or error where the process was started with it
// closed, so that no file opened later takes its number: output meant for standard output fails
// as it would on the closed descriptor instead of landing in another file.
void ReserveStandardDescriptors();

}  // namespace velmor::output
