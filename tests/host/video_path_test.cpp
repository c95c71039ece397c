// SPDX-License-Identifier: MIT
// What VideoSource refuses to open before FFmpeg sees it: URLs, FIFOs, devices and directories,
// each with one line, and at once (FFmpeg would wait on a FIFO or a silent server for ever).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/environment.h"
#include "host/sources/video_source.h"
#include "tests/support/media_files.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// A TCP server on 127.0.0.1 that lets clients connect and never sends a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no server on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(VideoPathTest, OnlyFilesAreOpened) {
  TempDir dir;
  const std::string fifo = dir.File("pipe.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const SilentServer server;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(server.Port());
  const std::string urlReason = ": it is a URL, and only files are read (write ./";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {url, "cannot open '" + url + "'" + urlReason + url + " for a file of that name)"},
      {"pipe:0", "cannot open 'pipe:0'" + urlReason + "pipe:0 for a file of that name)"},
      {"http://127.0.0.1:9/a.mp4", "cannot open 'http://127.0.0.1:9/a.mp4'" + urlReason +
                                       "http://127.0.0.1:9/a.mp4 for a file of that name)"},
      {"subfile,,start,0,end,0,,:" + fifo, "cannot open 'subfile,,start,0,end,0,,:" + fifo + "'" +
                                               urlReason + "subfile,,start,0,end,0,,:" + fifo +
                                               " for a file of that name)"},
      {fifo, "cannot open '" + fifo + "': it is not a regular file"},
      {"/dev/zero", "cannot open '/dev/zero': it is not a regular file"},
      {dir.File(""), "cannot open '" + dir.File("") + "': Is a directory"},
      // A name with a colon, written as a file: FFmpeg opens it as one.
      {"./no:such.mp4", "cannot open './no:such.mp4': No such file or directory"},
  };
  host::Environment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      host::OpenVideoSource(&env, c.path);
      ADD_FAILURE() << "opened";
    } catch (const AvisynthError& error) {
      EXPECT_EQ(std::string(error.msg), "VideoSource: " + c.message);
    }
  }
}

// Where FFmpeg logs why a file does not open, the message gives that after the error code's own
// text: an MP4 cut short before its index says so, not only that its data is invalid.
TEST(VideoPathTest, FfmpegsOwnReasonFollowsItsCode) {
  TempDir dir;
  const std::string clip = dir.File("cut.mp4");
  ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v mpeg4 " + clip));
  std::filesystem::resize_file(clip, 2000);
  host::Environment env;
  try {
    host::OpenVideoSource(&env, clip);
    ADD_FAILURE() << "opened";
  } catch (const AvisynthError& error) {
    EXPECT_EQ(std::string(error.msg), "VideoSource: cannot open '" + clip +
                                          "': Invalid data found when processing input (moov "
                                          "atom not found)");
  }
}

}  // namespace
}  // namespace velmor::testing
