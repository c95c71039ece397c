// SPDX-License-Identifier: MIT
// Video from a pipe on standard input. FFmpeg cannot index a pipe and seek back in it, so the pipe
// is read once, to its end, into an unnamed temporary file that every VideoSource of the process
// opens instead: several calls, every worker and the --info pass all read the same copy.
//
// The start of the pipe (1 MiB, what FFmpeg's probe looks at) is read first: an empty pipe, or one
// whose start no demuxer takes, fails before anything is copied. The copy then stops with an
// error at kMostStandardInputBytes, or where it would leave less than 64 MiB free in the
// temporary directory's file system: a live stream that never ends fails there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::host {

// The most a pipe on standard input may hold: 16 GiB.
constexpr uint64_t kMostStandardInputBytes = uint64_t{16} << 30;

// Copies what descriptor from holds, to its end, into a new unnamed file in dir; its descriptor.
// name is the input's name in messages. Raises media::MediaError (one line) when the input is
// empty, its start is no format FFmpeg reads, it holds more than limit bytes, the copy would
// leave too little free space, or reading or writing fails. (Linux only.)
int CopyStream(int from, const std::string& name, const std::string& dir, uint64_t limit);

// When path names the process's standard input (it stats to the same device and inode as
// descriptor 0) and that is a pipe or FIFO: a path FFmpeg opens the copy of it by, the copy being
// made the first time. Nothing otherwise, and always nothing where the system gives no way to
// open a descriptor afresh by a path (only Linux's /proc does). Raises media::MediaError, one line
// naming path, when standard input cannot be read or the temporary directory ($TMPDIR, else /tmp)
// cannot take the copy; every later call raises the same, the pipe being spent.
std::optional<std::string> PipedStandardInputCopy(const std::string& path);

}  // namespace velmor::host
