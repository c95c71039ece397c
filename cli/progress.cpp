// SPDX-License-Identifier: MIT
#include "cli/progress.h"

#include <algorithm>
#include <cmath>

#include "host/sources/index_progress.h"
#include "host/sources/stream_source.h"

namespace velmor::cli {
namespace {

// Shown once a run has taken this long, refreshed at most this often.
constexpr double kFirstShow = 1.0;
constexpr double kRefresh = 0.25;

std::string Duration(double seconds) {
  const long total = std::lround(std::max(seconds, 0.0));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

std::string FormatProgress(int done, int total, double seconds) {
  const double fps = seconds > 0 ? done / seconds : 0;
  // A stream's length is known only at its end: the frames so far, and no time left.
  const bool known = total < host::kUnknownStreamLength;
  std::string line = "frames " + std::to_string(done);
  if (known) line += '/' + std::to_string(total);
  char rate[32];
  std::snprintf(rate, sizeof rate, "  %.1f fps", fps);
  line += rate;
  if (known && fps > 0 && done <= total) line += "  " + Duration((total - done) / fps) + " left";
  return line;
}

bool StderrIsTerminal() {
  return host::StderrIsTerminal();
}

ProgressLine::ProgressLine(int total, std::FILE* stream, bool enabled)
    : total_(total), stream_(stream), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() {
  Finish();
}

void ProgressLine::Update(int done) {
  if (!enabled_) return;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  UpdateAt(done, elapsed.count());
}

void ProgressLine::UpdateAt(int done, double seconds) {
  if (!enabled_ || seconds < kFirstShow) return;
  if (shown_ && seconds - lastShown_ < kRefresh && done != total_) return;
  std::string line = FormatProgress(done, total_, seconds);
  const std::size_t length = line.size();
  // Spaces over what is left of a longer previous line.
  if (length < lastLength_) line.append(lastLength_ - length, ' ');
  std::fprintf(stream_, "\r%s", line.c_str());
  std::fflush(stream_);
  shown_ = true;
  lastShown_ = seconds;
  lastLength_ = length;
}

void ProgressLine::Finish() {
  if (!shown_) return;
  std::fputc('\n', stream_);
  std::fflush(stream_);
  shown_ = false;
}

}  // namespace velmor::cli
