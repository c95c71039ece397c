// SPDX-License-Identifier: MIT
#include "host/sources/index_progress.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

#include "host/printable_text.h"

namespace velmor::host {
namespace {

// Shown once indexing has taken this long, refreshed at most this often.
constexpr double kFirstShow = 1.0;
constexpr double kRefresh = 0.25;

}  // namespace

bool StderrIsTerminal() {
#if defined(_WIN32)
  // _isatty promises only a nonzero value for a character device, so this compares with 0, while
  // isatty returns exactly 1.
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

IndexProgress::IndexProgress(const std::string& path, std::FILE* stream, bool enabled)
    : path_(PrintableText(path)),
      stream_(stream),
      enabled_(enabled),
      start_(std::chrono::steady_clock::now()) {}

IndexProgress::IndexProgress(const std::string& path)
    : IndexProgress(path, stderr, StderrIsTerminal()) {}

IndexProgress::~IndexProgress() {
  // Nothing was drawn, so there is nothing to wipe, and a disabled stream stays untouched.
  if (!shown_) return;
  // Prints length_ spaces over the line, then returns the cursor to the first column for whatever
  // is printed next.
  std::fprintf(stream_, "\r%*s\r", static_cast<int>(length_), "");
  std::fflush(stream_);
}

void IndexProgress::Update(double fraction) {
  if (!enabled_) return;
  UpdateAt(fraction,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

void IndexProgress::UpdateAt(double fraction, double seconds) {
  // The refresh limit counts only once a line is shown: after a draw at 1.0 s, a call at 1.1 s is
  // dropped and one at 1.25 s draws.
  if (!enabled_ || seconds < kFirstShow || (shown_ && seconds - lastShown_ < kRefresh)) return;
  char percent[16];
  // The cast truncates, so 0.999 shows as 99%.
  std::snprintf(percent, sizeof percent, "  %3d%%",
                static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100));
  std::string text = "VideoSource: indexing '" + path_ + "'" + percent;
  const std::size_t length = text.size();
  // Spaces over what is left of a longer previous line.
  if (length < length_) text.append(length_ - length, ' ');
  std::fprintf(stream_, "\r%s", text.c_str());
  std::fflush(stream_);
  shown_ = true;
  lastShown_ = seconds;
  // Keeps the widest length so far, so that the destructor wipes it all.
  length_ = std::max(length_, length);
}

}  // namespace velmor::host
