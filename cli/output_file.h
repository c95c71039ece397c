// Where velmor-run writes: standard output, a device or FIFO written in place, or a regular file
// replaced only when everything was written. A regular (or new) target is written to a temporary
// file beside it, renamed over the target by Commit(); anything short of Commit() removes the
// temporary file, so an error never leaves a partial file nor touches an existing one.
#pragma once

#include <cstddef>
#include <string>

namespace velmor::cli {

class OutputFile {
 public:
  // "-" is standard output. Throws std::runtime_error when the target cannot be opened.
  explicit OutputFile(const std::string& target);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Throws std::runtime_error on a failed write.
  void Write(const void* data, std::size_t size);
  // Finishes the output: closes it and, for a temporary file, renames it over the target.
  void Commit();

  bool UsesTemporaryFile() const { return !tempPath_.empty(); }
  const std::string& TemporaryPath() const { return tempPath_; }

 private:
  void Discard();

  std::string target_;  // for messages and the final rename
  std::string tempPath_;
  int fd_ = -1;
  bool ownsFd_ = false;
  bool committed_ = false;
};

// SIGINT and SIGTERM remove the temporary file of the OutputFile in progress (one at a time),
// then end the process as the signal would have.
void InstallCleanupHandlers();

}  // namespace velmor::cli
