// SPDX-License-Identifier: MIT
// The line VideoSource keeps on standard error while it indexes a long file:
// "VideoSource: indexing 'x.mp4'  42%". Like the runner's progress line it shows only on a
// terminal and only once indexing has taken a second, redraws in place at most four times a
// second, and is wiped when indexing ends, so that nothing of it stays in the terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace velmor::host {

// True when standard error is a terminal: progress lines are shown only there.
bool StderrIsTerminal();

class IndexProgress {
 public:
  // Writes to stream when enabled; nothing at all otherwise.
  IndexProgress(const std::string& path, std::FILE* stream, bool enabled);
  // Standard error, when it is a terminal.
  explicit IndexProgress(const std::string& path);
  ~IndexProgress();
  IndexProgress(const IndexProgress&) = delete;
  IndexProgress& operator=(const IndexProgress&) = delete;

  // fraction (0 to 1) of the file is read; the time is the steady clock's since construction.
  void Update(double fraction);
  // The same with the running time given, in seconds.
  void UpdateAt(double fraction, double seconds);

 private:
  std::string path_;
  std::FILE* stream_;
  bool enabled_;
  bool shown_ = false;
  double lastShown_ = 0;
  std::size_t length_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velmor::host
