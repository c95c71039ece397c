// Video from a pipe on standard input. FFmpeg cannot index a pipe and seek back in it, so the pipe
// is read once, to its end, into an unnamed temporary file that every VideoSource of the process
// opens instead: several calls, every worker and the --info pass all read the same copy. A live
// stream that never ends is therefore never read to its end.
#pragma once

#include <optional>
#include <string>

namespace velmor::host {

// When path names the process's standard input (it stats to the same device and inode as
// descriptor 0) and that is a pipe or FIFO: a path FFmpeg opens the copy of it by, the copy being
// made the first time. Nothing otherwise, and always nothing where the system gives no way to
// open a descriptor afresh by a path (only Linux's /proc does). Raises media::MediaError, one line
// naming path, when standard input cannot be read or the temporary directory ($TMPDIR, else /tmp)
// cannot take the copy; every later call raises the same, the pipe being spent.
std::optional<std::string> PipedStandardInputCopy(const std::string& path);

}  // namespace velmor::host
