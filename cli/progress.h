// SPDX-License-Identifier: MIT
// The progress line velmor-run keeps on standard error during a run: frames done of total,
// frames per second and the time left. It appears only on a terminal, and only once a run has
// taken a second, so short runs and redirected output stay quiet.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace velmor::cli {

// "frames 120/300  40.0 fps  0:04 left" after seconds of running.
std::string FormatProgress(int done, int total, double seconds);

bool StderrIsTerminal();

class ProgressLine {
 public:
  // Writes to stream when enabled; nothing at all otherwise.
  ProgressLine(int total, std::FILE* stream, bool enabled);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // done frames are written; the time is the steady clock's since construction.
  void Update(int done);
  // The same with the running time given, in seconds.
  void UpdateAt(int done, double seconds);
  // Ends the line, if one was shown.
  void Finish();

 private:
  int total_;
  std::FILE* stream_;
  bool enabled_;
  bool shown_ = false;
  double lastShown_ = -1;
  std::size_t lastLength_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velmor::cli
