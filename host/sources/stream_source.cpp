// SPDX-License-Identifier: MIT
#include "host/sources/stream_source.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "host/sources/video_format.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "host/platform/windows_file.h"
#else
#include <unistd.h>
#endif

namespace velmor::host {
namespace {

constexpr std::size_t kHeaderLimit = 4096;     // bytes of a header line at most
constexpr std::size_t kFrameLineLimit = 1024;  // bytes of a FRAME line at most
constexpr std::size_t kWindowFrames = 8;       // frames kept behind the next one read
// With both sides at most 65536, width * 2 * height is at most 2^33, which the long long
// arithmetic in ParseY4mHeader holds easily.
constexpr int kLargestSide = 1 << 16;
#if VELMOR_WITH_FFMPEG
constexpr bool kConverts = true;  // other chroma layouts, through libswscale
#else
constexpr bool kConverts = false;
#endif

// Streams that ended cleanly so far; a render's failure can only be a stream's end after one did.
std::atomic<int> gEndedStreams{0};
// ReadFrame builds its end message with this text and IsStreamEnd searches for it, so both must go
// on using the one constant.
constexpr const char* kEndedAfter = " ended after ";

// Standard input through the system's read call, which returns what has arrived rather than
// waiting for a full buffer: the frames of a live feed are served as they come.
class StandardInputBuffer : public std::streambuf {
 public:
  StandardInputBuffer() {
#if defined(_WIN32)
    // Text mode would turn CR LF pairs into LF and take a Ctrl-Z byte for the end, either of which
    // breaks binary frame data.
    _setmode(0, _O_BINARY);
#endif
  }

 protected:
  // Loops only when a signal interrupted the read. A result of 0, the end of the input, and any
  // other error both give eof, after which the callers see a short line or frame.
  int_type underflow() override {
    for (;;) {
#if defined(_WIN32)
      const int got = _read(0, buffer_, sizeof buffer_);
#else
      const ssize_t got = ::read(0, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
#endif
      if (got <= 0) return traits_type::eof();
      setg(buffer_, buffer_, buffer_ + got);
      // to_int_type keeps a byte of 0xFF distinct from eof, which returning the plain char would
      // not where char is signed.
      return traits_type::to_int_type(buffer_[0]);
    }
  }

 private:
  char buffer_[1 << 16];
};

// A decimal number of at most 9 digits, all of text.
bool ParseCount(std::string_view text, long long& value) {
  // Nine digits reach 999999999 at most, which fits an int and an unsigned, so the callers' later
  // casts lose nothing. An empty text, as from a bare W tag, is refused.
  if (text.empty() || text.size() > 9) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared to refuse
  // "720x". It also accepts a minus sign, hence the check of the value.
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// "N:D" of two such numbers.
bool ParseRatio(std::string_view text, long long& numerator, long long& denominator) {
  // Splits at the first colon, so "30000:1001" gives 30000 and 1001, while "1:2:3" fails because
  // "2:3" is not a number.
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && ParseCount(text.substr(0, colon), numerator) &&
         ParseCount(text.substr(colon + 1), denominator);
}

// Y, then U, then V rows of 4:2:2 into YUY2's Y0 U Y1 V.
void PackYuy2Row_c(const unsigned char* luma, const unsigned char* u, const unsigned char* v,
                   int width, unsigned char* dst) {
  // Each step writes one pair of pixels sharing a U and a V. A width of 4 gives Y0 U0 Y1 V0 Y2 U1
  // Y3 V1. The width must be even, or its last pixel would be left out.
  for (int x = 0; x < width / 2; ++x) {
    dst[4 * x] = luma[2 * x];
    dst[4 * x + 1] = u[x];
    dst[4 * x + 2] = luma[2 * x + 1];
    dst[4 * x + 3] = v[x];
  }
}

}  // namespace

// Takes the header line without its newline. On failure, reason holds a phrase for the caller to
// put after the stream's name, and header may be partly filled; its width and height are set only
// once every check has passed. With convert false, only 4:2:2 in the studio range is accepted.
bool ParseY4mHeader(const std::string& line, Y4mHeader& header, std::string& reason, bool convert) {
  constexpr std::string_view kMagic = "YUV4MPEG2 ";
  if (line.compare(0, kMagic.size(), kMagic) != 0) {
    reason = "it does not start with \"YUV4MPEG2 \"";
    return false;
  }
  header = Y4mHeader();
  // -1 marks a size that was not given, which is told apart from a given 0 further down.
  long long width = -1;
  long long height = -1;
  std::string_view rest = std::string_view(line).substr(kMagic.size());
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view token = rest.substr(0, space);
    // Without the npos case, space + 1 would wrap to 0 and the loop would read the last token
    // forever.
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    // Two spaces in a row give an empty token, which has no first character to switch on.
    if (token.empty()) continue;
    const std::string_view value = token.substr(1);
    long long numerator = 0;
    long long denominator = 0;
    switch (token[0]) {
      case 'W':
        if (!ParseCount(value, width)) {
          reason = "its width '" + std::string(value) + "' is not a number";
          return false;
        }
        break;
      case 'H':
        if (!ParseCount(value, height)) {
          reason = "its height '" + std::string(value) + "' is not a number";
          return false;
        }
        break;
      case 'F':
        if (!ParseRatio(value, numerator, denominator)) {
          reason = "its frame rate '" + std::string(value) + "' is not N:D";
          return false;
        }
        if (numerator == 0 || denominator == 0) {
          reason = "its frame rate " + std::string(value) + " is unknown (give ffmpeg -r RATE)";
          return false;
        }
        header.fpsNumerator = static_cast<unsigned>(numerator);
        header.fpsDenominator = static_cast<unsigned>(denominator);
        break;
      case 'I':
        if (value == "t" || value == "b") {
          reason = std::string("it is interlaced, ") + (value == "t" ? "top" : "bottom") +
                   " field first, and frames are filtered whole (give ffmpeg -vf yadif to "
                   "deinterlace, or -vf setfield=prog)";
          return false;
        }
        if (value == "m") {
          reason = "it mixes interlaced and progressive frames (give ffmpeg -vf yadif)";
          return false;
        }
        if (value != "p" && value != "?") {
          reason = "its interlacing 'I" + std::string(value) + "' is not one of Ip, It, Ib, Im";
          return false;
        }
        break;
      case 'A':
        if (!ParseRatio(value, numerator, denominator)) {
          reason = "its pixel aspect '" + std::string(value) + "' is not N:D";
          return false;
        }
        // 0:0 is unknown, taken as square. Another shape would be lost on the way out.
        if (numerator != denominator) {
          reason = "its pixels are not square (A" + std::string(value) +
                   "), which the output would not keep (give ffmpeg -vf setsar=1)";
          return false;
        }
        break;
      case 'C':
        // Only stored here: whether a layout is accepted is decided after the loop, so the order
        // of the tags does not matter.
        header.chroma = std::string(value);
        break;
      case 'X':
        // Extensions; the one that changes what the bytes mean is the range.
        if (value == "COLORRANGE=FULL") header.fullRange = true;
        break;
      default:
        break;  // a tag this reader does not know changes nothing it reads
    }
  }
  if (width < 0 || height < 0) {
    reason = width < 0 ? "it gives no width (W)" : "it gives no height (H)";
    return false;
  }
  const std::string& chroma = header.chroma;
  // This list has to match the tags NewStreamConverter knows; a tag added only here would pass the
  // header and then find no converter. "422" is in it for the full range, which needs converting
  // although the layout itself maps to YUY2.
  const bool converts =
      convert &&
      (chroma == "422" || chroma == "420jpeg" || chroma == "420paldv" || chroma == "420mpeg2" ||
       chroma == "420" || chroma == "411" || chroma == "444" || chroma == "mono");
  if (chroma != "422" && !converts) {
    reason = "its chroma layout " + chroma +
             " is not 8-bit 4:2:2, which maps to YUY2 exactly (give ffmpeg -pix_fmt yuv422p)";
    return false;
  }
  if (header.fullRange && !converts) {
    reason =
        "its range is full, and YUY2 frames are in the studio range (give ffmpeg -vf "
        "scale=out_range=tv)";
    return false;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width == 0 || height == 0) {
    reason = "its frames are " + size + ", empty";
    return false;
  }
  if (width > kLargestSide || height > kLargestSide || width * 2 * height > kMaxFrameBytes) {
    reason = "its frames are " + size + ", too large";
    return false;
  }
  // Only the width has to be even. An odd height passes: 4:2:2 has a chroma row for every luma
  // row, and the converter rounds the chroma rows of 4:2:0 up.
  if (width % 2 != 0) {
    reason = "its width " + std::to_string(width) +
             " is odd, and a YUY2 pixel pair needs an "
             "even one (give ffmpeg -vf crop=iw-1:ih:0:0)";
    return false;
  }
  header.width = static_cast<int>(width);
  header.height = static_cast<int>(height);
  return true;
}

// Recognises the end by its message text, and only once some stream has really ended, so an error
// that merely contains these words is not taken for one before that. A frame cut short or a header
// that breaks off has other wording and does not count.
bool IsStreamEnd(const char* message) {
  return gEndedStreams.load() > 0 && message && std::strstr(message, "Y4MSource: ") &&
         std::strstr(message, kEndedAfter);
}

// Opens the input, reads the header, sizes the frame storage and, for a regular file, counts the
// frames. The steps depend on each other: the count needs frameBytes_ and a buffer standing just
// after the header line.
Y4MSource::Y4MSource(IScriptEnvironment& env, const std::string& path)
    : path_(path), name_(path == "-" ? std::string("standard input") : "'" + path + "'") {
  // Stays false for "-", even when standard input is redirected from a file, so that input is
  // never searched and keeps the unknown length.
  bool regular = false;
  if (path_ == "-") {
    buffer_ = std::make_unique<StandardInputBuffer>();
  } else {
#if defined(_WIN32)
    // Through the wide calls, which take names in any language; the file is shared for deletion.
    platform::FileFacts facts;
    std::string reason;
    if (!platform::ReadFileFacts(path_, facts, reason))
      env.ThrowError("Y4MSource: cannot open %s: %s", name_.c_str(), reason.c_str());
    if (facts.directory) env.ThrowError("Y4MSource: %s is a folder", name_.c_str());
    regular = facts.regular;
    buffer_ = platform::OpenSharedReader(path_, reason);
    if (!buffer_) env.ThrowError("Y4MSource: cannot open %s: %s", name_.c_str(), reason.c_str());
#else
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path_, error);
    if (error)
      env.ThrowError("Y4MSource: cannot open %s: %s", name_.c_str(), error.message().c_str());
    if (std::filesystem::is_directory(status))
      env.ThrowError("Y4MSource: %s is a folder", name_.c_str());
    // A named pipe (or /dev/stdin on a pipe) is read as a stream, like "-".
    regular = std::filesystem::is_regular_file(status);
    auto file = std::make_unique<std::filebuf>();
    if (!file->open(path_, std::ios::in | std::ios::binary))
      env.ThrowError("Y4MSource: cannot open %s: %s", name_.c_str(), std::strerror(errno));
    buffer_ = std::move(file);
#endif
  }
  std::string line;
  // ReadLine leaves in line what it read before failing, which tells the three cases apart:
  // nothing at all, a line that reached the limit, or an input that stopped midway.
  if (!ReadLine(line, kHeaderLimit)) {
    if (line.empty()) env.ThrowError("Y4MSource: %s is empty", name_.c_str());
    if (line.size() >= kHeaderLimit)
      env.ThrowError("Y4MSource: %s has no YUV4MPEG2 header line within %zu bytes", name_.c_str(),
                     kHeaderLimit);
    env.ThrowError("Y4MSource: %s ended within its header", name_.c_str());
  }
  Y4mHeader header;
  std::string reason;
  if (!ParseY4mHeader(line, header, reason, kConverts))
    env.ThrowError("Y4MSource: %s is not a stream to read: %s", name_.c_str(), reason.c_str());
  vi_ = VideoInfo{};
  vi_.width = header.width;
  vi_.height = header.height;
  vi_.fps_numerator = header.fpsNumerator;
  vi_.fps_denominator = header.fpsDenominator;
  vi_.pixel_type = VideoInfo::YUY2;
  vi_.num_frames = kUnknownStreamLength;
  // The size of the luma plane. In 4:2:2 the two chroma planes are half of it each, so a whole
  // frame is twice this: 345600 and 691200 bytes at 720x480.
  planeBytes_ = static_cast<std::size_t>(vi_.width) * static_cast<std::size_t>(vi_.height);
  try {
    if (MapsToYuy2(header)) {
      planes_.resize(planeBytes_ * 2);
      frameBytes_ = planes_.size();
    } else {
      converter_ = NewStreamConverter(header.chroma, header.fullRange, vi_.width, vi_.height);
      if (!converter_) env.ThrowError("Y4MSource: %s cannot be converted to YUY2", name_.c_str());
      frameBytes_ = converter_->FrameBytes();
    }
  } catch (const std::bad_alloc&) {
    env.ThrowError("Y4MSource: out of memory for %s's frames", name_.c_str());
  } catch (const std::exception& error) {
    env.ThrowError("Y4MSource: %s cannot be converted to YUY2: %s", name_.c_str(), error.what());
  }
  if (regular) CountFrames(env);
}

// Returns true only when a newline was found, and drops it from line. A line of exactly limit
// bytes still passes, because the newline is tested before the length; one byte more fails, and
// that byte is gone from the buffer.
bool Y4MSource::ReadLine(std::string& line, std::size_t limit) {
  line.clear();
  for (;;) {
    const std::streambuf::int_type c = buffer_->sbumpc();
    if (c == std::streambuf::traits_type::eof()) return false;
    if (c == '\n') return true;
    if (line.size() >= limit) return false;
    line += static_cast<char>(c);
  }
}

// Steps from one FRAME line to the next, seeking over the picture data instead of reading it, so a
// damaged file fails when it is opened and not in the middle of a render. At the end it returns to
// the first frame, where ReadFrame has to start.
void Y4MSource::CountFrames(IScriptEnvironment& env) {
  const std::streampos first = buffer_->pubseekoff(0, std::ios::cur, std::ios::in);
  const std::streampos end = buffer_->pubseekoff(0, std::ios::end, std::ios::in);
  if (first < 0 || end < 0 || buffer_->pubseekpos(first, std::ios::in) != first)
    env.ThrowError("Y4MSource: cannot read %s: it cannot be searched", name_.c_str());
  const auto frameBytes = static_cast<std::streamoff>(frameBytes_);
  long long frames = 0;
  std::streampos at = first;
  std::string line;
  while (at < end) {
    if (!ReadLine(line, kFrameLineLimit) || line.compare(0, 5, "FRAME") != 0 ||
        (line.size() > 5 && line[5] != ' ')) {
      env.ThrowError("Y4MSource: %s has no FRAME line where frame %lld starts", name_.c_str(),
                     frames);
    }
    at = buffer_->pubseekoff(0, std::ios::cur, std::ios::in);
    // Checked before seeking, because a file can be positioned past its end without an error and a
    // cut last frame would then be counted as whole.
    if (end - at < frameBytes) {
      env.ThrowError("Y4MSource: frame %lld of %s is cut short: %lld of %lld bytes", frames,
                     name_.c_str(), static_cast<long long>(end - at),
                     static_cast<long long>(frameBytes));
    }
    at = buffer_->pubseekoff(frameBytes, std::ios::cur, std::ios::in);
    if (at < 0) env.ThrowError("Y4MSource: cannot read %s", name_.c_str());
    // Keeps a counted length below the value that stands for an unknown one, and within the int
    // that num_frames is.
    if (++frames >= kUnknownStreamLength)
      env.ThrowError("Y4MSource: %s holds too many frames", name_.c_str());
  }
  if (frames == 0) env.ThrowError("Y4MSource: %s holds no frames", name_.c_str());
  vi_.num_frames = static_cast<int>(frames);
  buffer_->pubseekpos(first, std::ios::in);
}

// Stores the message before throwing, so that later calls of GetFrame raise it again instead of
// reading on from a position that may not be the start of a frame. It passes through "%s" because
// a percent sign in the path would otherwise be read as a format.
void Y4MSource::Fail(IScriptEnvironment* env, const std::string& message) {
  failure_ = message;
  env->ThrowError("%s", failure_.c_str());
}

// Reads the frame numbered next_, and raises next_ only once the frame is complete. The stream
// must stand at a FRAME line.
PVideoFrame Y4MSource::ReadFrame(IScriptEnvironment* env) {
  std::string line;
  const bool complete = ReadLine(line, kFrameLineLimit);
  // Only an input that stops before the first byte of a FRAME line is a clean end. The counter
  // goes up before Fail, which does not return, so that IsStreamEnd can recognise the message.
  if (!complete && line.empty()) {
    ++gEndedStreams;
    Fail(env, "Y4MSource: " + name_ + kEndedAfter + std::to_string(next_) + " frames");
  }
  // Parameters may follow FRAME after a space and are ignored, while a word such as "FRAMES" is
  // refused.
  if (!complete || line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
    Fail(env, "Y4MSource: " + name_ + " has no FRAME line where frame " + std::to_string(next_) +
                  " starts");
  }
  const auto wanted = static_cast<std::streamsize>(frameBytes_);
  const std::streamsize got = converter_
                                  ? static_cast<std::streamsize>(converter_->Read(*buffer_))
                                  : buffer_->sgetn(reinterpret_cast<char*>(planes_.data()), wanted);
  if (got != wanted) {
    Fail(env, "Y4MSource: frame " + std::to_string(next_) + " of " + name_ + " is cut short: " +
                  std::to_string(got) + " of " + std::to_string(wanted) + " bytes");
  }
  PVideoFrame frame = env->NewVideoFrame(vi_);
  unsigned char* dst = frame->GetWritePtr();
  if (!dst) env->ThrowError("Y4MSource: the host gave a frame that cannot be written");
  if (converter_) {
    converter_->Convert(dst, frame->GetPitch());
    ++next_;
    return frame;
  }
  const std::size_t width = static_cast<std::size_t>(vi_.width);
  const unsigned char* luma = planes_.data();
  const unsigned char* u = luma + planeBytes_;
  // The width is even, so halving planeBytes_ here and row * width below is exact.
  const unsigned char* v = u + planeBytes_ / 2;
  for (int y = 0; y < vi_.height; ++y) {
    const auto row = static_cast<std::size_t>(y);
    PackYuy2Row_c(luma + row * width, u + row * width / 2, v + row * width / 2, vi_.width,
                  dst + static_cast<std::ptrdiff_t>(y) * frame->GetPitch());
  }
  ++next_;
  return frame;
}

PVideoFrame AVS_STDCALL Y4MSource::GetFrame(int n, IScriptEnvironment* env) {
  n = std::clamp(n, 0, vi_.num_frames - 1);
  // Looked up before the stored failure is raised, so frames already read are still served after
  // the stream has ended or broken.
  for (const auto& [number, frame] : window_)
    if (number == n) return frame;
  if (!failure_.empty()) env->ThrowError("%s", failure_.c_str());
  // What is left below next_ has dropped out of the window. With next_ at 20 after reading in
  // order, frames 12 to 19 are kept and a request for 11 fails.
  if (n < next_) {
    env->ThrowError(
        "Y4MSource: frame %d of %s was asked for after frame %d: a stream is read forward only, "
        "and the script reads it out of order",
        n, name_.c_str(), next_ - 1);
  }
  try {
    // Reads every frame up to n, since a stream cannot skip. From next_ 0 to n 20, frames 0 to 12
    // are read and dropped, and 13 to 20 fill the window.
    while (next_ <= n) {
      const int number = next_;
      PVideoFrame frame = ReadFrame(env);
      // Frames skipped on the way to n are not kept: nothing before n can be asked for in order.
      if (number + static_cast<int>(kWindowFrames) <= n) continue;
      window_.emplace_back(number, std::move(frame));
      if (window_.size() > kWindowFrames) window_.pop_front();
    }
  } catch (const std::bad_alloc&) {
    env->ThrowError("Y4MSource: out of memory");
  }
  // n was not below next_, so the loop ran at least once and its last pass stored frame n at the
  // back.
  return window_.back().second;
}

AVSValue CreateY4MSource(AVSValue args, void*, IScriptEnvironment* env) {
  try {
    return new Y4MSource(*env, args[0].AsString(""));
  } catch (const std::bad_alloc&) {
    env->ThrowError("Y4MSource: out of memory");
  }
  return AVSValue();  // not reached: ThrowError does not return
}

}  // namespace velmor::host
