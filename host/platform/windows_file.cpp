// SPDX-License-Identifier: MIT
#include "host/platform/windows_file.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "host/platform/windows_text.h"

namespace velmor::host::platform {
namespace {

// Reads files through Win32 calls behind a standard stream buffer, and reports a path's size and
// type. HandleReadBuffer owns the handle and keeps its own offset in position_, which runs ahead
// of the caller by the bytes still unread in buffer_. Single characters refill that buffer through
// underflow, block reads bypass it in xsgetn, and successful seeks empty it; the data itself comes
// in through ReadAt. A failed open or query comes back as a reason string.
class HandleReadBuffer : public std::streambuf {
 public:
  explicit HandleReadBuffer(HANDLE file) : file_(file), buffer_(64 * 1024) {}
  ~HandleReadBuffer() override { CloseHandle(file_); }
  HandleReadBuffer(const HandleReadBuffer&) = delete;
  HandleReadBuffer& operator=(const HandleReadBuffer&) = delete;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t got = ReadAt(buffer_.data(), buffer_.size());
    if (got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

  // Whole frames go straight from the file to the caller, not through the buffer.
  std::streamsize xsgetn(char* data, std::streamsize count) override {
    // Buffered bytes must go out first, as position_ already lies past them. The loop below runs
    // only once they are used up, so its direct reads continue at the right place.
    std::streamsize done = std::min<std::streamsize>(count, egptr() - gptr());
    std::copy(gptr(), gptr() + done, data);
    gbump(static_cast<int>(done));
    while (done < count) {
      const std::size_t got = ReadAt(data + done, static_cast<std::size_t>(count - done));
      if (got == 0) break;
      done += static_cast<std::streamsize>(got);
    }
    return done;
  }

  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    long long base = 0;
    if (dir == std::ios_base::cur) {
      // After a first fill of 65536 bytes with 100 consumed, 65536 - 65436 gives 100, the caller's
      // place.
      base = position_ - (egptr() - gptr());
    } else if (dir == std::ios_base::end) {
      LARGE_INTEGER size{};
      if (!GetFileSizeEx(file_, &size)) return pos_type(off_type(-1));
      base = size.QuadPart;
    }
    const long long target = base + offset;
    if (target < 0) return pos_type(off_type(-1));
    position_ = target;
    // Emptying the get area makes the next read fetch from the new position_. A target past the
    // end is accepted and then reads as end of file.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos_type(off_type(target));
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }

 private:
  // Reads at the current file position; 0 at the end or on an error.
  std::size_t ReadAt(char* data, std::size_t size) {
    // The offset goes with each call in two halves: 0x140000000 becomes OffsetHigh 1 and Offset
    // 0x40000000.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position_ & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(position_ >> 32);
    DWORD got = 0;
    // ReadFile takes a DWORD count, so one call is cut to 1 GiB; xsgetn loops for the rest.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(file_, data, want, &got, &at)) return 0;
    position_ += got;
    return got;
  }

  HANDLE file_;
  std::vector<char> buffer_;
  long long position_ = 0;  // of the next byte ReadFile gives
};

}  // namespace

bool ReadFileFacts(const std::string& path, FileFacts& facts, std::string& reason) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  try {
    if (!GetFileAttributesExW(WindowsPath(path).c_str(), GetFileExInfoStandard, &data)) {
      // In the system's words, as the output's errors are.
      reason = SystemMessage(GetLastError());
      return false;
    }
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
  facts.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  facts.size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

std::unique_ptr<std::streambuf> OpenSharedReader(const std::string& path, std::string& reason) {
  std::wstring name;
  try {
    name = WindowsPath(path);
  } catch (const std::exception& e) {
    reason = e.what();
    return nullptr;
  }
  // Full sharing lets other programs go on writing, renaming or deleting the file while it is read
  // here.
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    reason = SystemMessage(GetLastError());
    return nullptr;
  }
  // The buffer now owns the handle and closes it when destroyed.
  return std::make_unique<HandleReadBuffer>(file);
}

}  // namespace velmor::host::platform
