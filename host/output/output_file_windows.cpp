// SPDX-License-Identifier: MIT
// OutputFile on Windows. The temporary file is created hidden and temporary, and marked for
// deletion (FILE_DISPOSITION_INFO) from the moment it exists until Commit() renames it over the
// target through its own handle: a process that ends in any way, TerminateProcess and Ctrl-C
// included, closes the handle and so leaves nothing behind. Device names (NUL, CON, COM1, ... in
// any case, with or without a colon or an extension, or as \\.\NAME) are written in place.
#include <windows.h>

#include <cwctype>
#include <exception>
#include <stdexcept>
#include <vector>

#include "host/output/output_file.h"
#include "host/platform/windows_text.h"

namespace velmor::output {
namespace {

using host::platform::FullPath;
using host::platform::SystemMessage;
using host::platform::WideFromUtf8;
using host::platform::WindowsPath;

// Held while a commit is under way, so that Ctrl-C ends the process before or after it, never
// half-way through.
SRWLOCK gCommitLock = SRWLOCK_INIT;

BOOL WINAPI OnConsoleEvent(DWORD) {
  AcquireSRWLockExclusive(&gCommitLock);
  // Ends at once, as the system would: the handles close and a temporary file goes with them.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

[[noreturn]] void Fail(const std::string& what, const std::string& target, DWORD code) {
  throw std::runtime_error(what + " '" + target + "': " + SystemMessage(code));
}

// The device a name stands for, as a path that opens it ("\\.\NUL"), or empty for a file.
// "nul", "NUL:", "Nul.yuy2", "dir\nul" and "\\.\NUL" all name the null device.
std::wstring DevicePath(const std::wstring& path) {
  if (path.rfind(L"\\\\.\\", 0) == 0 || path.rfind(L"//./", 0) == 0) return path;
  const std::size_t slash = path.find_last_of(L"\\/:", path.size() > 1 ? path.size() - 2 : 0);
  std::wstring name = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
  if (!name.empty() && name.back() == L':') name.pop_back();
  name = name.substr(0, name.find(L'.'));
  while (!name.empty() && name.back() == L' ') name.pop_back();
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  if (name == L"CON") return L"CONOUT$";
  if (name == L"NUL" || name == L"PRN" || name == L"AUX") return L"\\\\.\\" + name;
  if (name.size() == 4 && (name.rfind(L"COM", 0) == 0 || name.rfind(L"LPT", 0) == 0) &&
      name[3] >= L'1' && name[3] <= L'9') {
    return L"\\\\.\\" + name;
  }
  return {};
}

// The NT form of an absolute path, which a rename through a handle takes on every Windows.
std::wstring NtPath(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

bool SetDeletePending(HANDLE file, bool pending) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = pending ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Renames the open file to name (an absolute path), replacing a file of that name.
bool RenameTo(HANDLE file, const std::wstring& name, bool posixSemantics) {
  // FILE_RENAME_INFO's layout; in the classic form the first byte is ReplaceIfExists.
  struct RenameInfo {
    DWORD flags;
    HANDLE root;
    DWORD nameBytes;
    WCHAR name[1];
  };
  const std::wstring ntName = NtPath(name);
  std::vector<unsigned char> buffer(sizeof(RenameInfo) + ntName.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfo*>(buffer.data());
  info->root = nullptr;
  info->nameBytes = static_cast<DWORD>(ntName.size() * sizeof(WCHAR));
  std::copy(ntName.begin(), ntName.end(), info->name);
  constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
  const auto size = static_cast<DWORD>(buffer.size());
  if (posixSemantics) {
    info->flags = kReplaceIfExists | kPosixSemantics;
    constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    return SetFileInformationByHandle(file, kRenameInfoEx, info, size);
  }
  info->flags = kReplaceIfExists;
  return SetFileInformationByHandle(file, FileRenameInfo, info, size);
}

// Renames the open file over target. A target that others hold open (RawSource reading the very
// file the output replaces, shared for deletion) cannot be replaced by the classic rename, so:
// POSIX semantics first (Windows 10 and later), then the classic rename, then the old file is
// renamed aside, the new one takes its name, and the old one goes once its last reader closes.
bool RenameOver(HANDLE file, const std::wstring& target, const std::wstring& aside, DWORD& code) {
  if (RenameTo(file, target, true) || RenameTo(file, target, false)) return true;
  code = GetLastError();
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
  if (!MoveFileExW(WindowsPath(target).c_str(), WindowsPath(aside).c_str(), 0)) {
    code = GetLastError();  // e.g. another program holds the target without sharing it
    return false;
  }
  if (!RenameTo(file, target, false)) {
    code = GetLastError();
    MoveFileExW(WindowsPath(aside).c_str(), WindowsPath(target).c_str(), 0);
    return false;
  }
  const std::wstring old = WindowsPath(aside);
  SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY);
  DeleteFileW(old.c_str());
  return true;
}

}  // namespace

void InstallCleanupHandlers() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool NamesStandardOutput(const std::string& target) {
  return target == "-";
}

// A Windows process started without a standard handle gets none of its files in that place.
void ReserveStandardDescriptors() {}

OutputFile::OutputFile(const std::string& target, Temporary) : target_(target) {
  if (target == "-") {
    handle_ = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) {
      Fail("cannot write", "standard output", ERROR_INVALID_HANDLE);
    }
    return;
  }
  std::wstring wide;
  try {
    wide = WideFromUtf8(target);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot write '" + target + "': " + e.what());
  }
  const std::wstring device = DevicePath(wide);
  if (!device.empty()) {
    handle_ = CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      handle_ = nullptr;
      Fail("cannot open", target, GetLastError());
    }
    ownsHandle_ = true;
    return;
  }
  const std::wstring full = FullPath(wide);
  const std::size_t slash = full.find_last_of(L"\\/");
  if (full.empty() || slash == std::wstring::npos || slash + 1 == full.size()) {
    Fail("cannot write", target, ERROR_INVALID_NAME);
  }
  // What would only fail at the end is checked now, before anything is rendered.
  const DWORD attributes = GetFileAttributesW(WindowsPath(full).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      throw std::runtime_error("cannot write '" + target + "': it is a folder");
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      throw std::runtime_error("cannot replace '" + target + "': " +
                               SystemMessage(ERROR_ACCESS_DENIED) + "; the file is read-only");
    }
    // A program holding the target open without sharing it for deletion (a viewer) stops the
    // rename at the end: asking for delete access now, sharing everything, finds it first. A
    // reader that shares deletion (RawSource, on the very file) lets this through.
    const HANDLE probe = CreateFileW(WindowsPath(full).c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
        throw std::runtime_error("cannot replace '" + target +
                                 "': it is in use by another program: " + SystemMessage(code));
      }
    } else {
      CloseHandle(probe);
    }
  }
  fullTarget_ = full;
  const std::wstring pattern =
      full.substr(0, slash + 1) + L"." + full.substr(slash + 1) + L".velmor-";
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned value = static_cast<unsigned>(GetTickCount()) * 31u +
                     static_cast<unsigned>(GetCurrentProcessId()) * 7919u + counter++ * 104729u;
    std::wstring name = pattern;
    for (int i = 0; i < 6; ++i, value /= 36) {
      name += L"abcdefghijklmnopqrstuvwxyz0123456789"[value % 36];
    }
    handle_ =
        CreateFileW(WindowsPath(name).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) {
      tempPathWide_ = name;
      break;
    }
    handle_ = nullptr;
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      Fail("cannot write", target, code);
    }
  }
  if (!handle_) Fail("cannot write", target, ERROR_FILE_EXISTS);
  ownsHandle_ = true;
  tempPath_ = host::platform::Utf8FromWide(tempPathWide_);
  deletePending_ = SetDeletePending(static_cast<HANDLE>(handle_), true);
}

OutputFile::~OutputFile() {
  if (!committed_) Discard();
}

void OutputFile::Write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size);
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), p, chunk, &written, nullptr)) {
      Fail("cannot write", target_ == "-" ? std::string("standard output") : target_,
           GetLastError());
    }
    p += written;
    size -= written;
  }
}

std::string OutputFile::WriterPath() const {
  // Another writer cannot open a file marked for deletion; the Windows build has none.
  return tempPath_.empty() ? target_ : tempPath_;
}

void OutputFile::Commit() {
  if (!tempPathWide_.empty()) {
    HANDLE file = static_cast<HANDLE>(handle_);
    AcquireSRWLockExclusive(&gCommitLock);
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // no longer hidden nor temporary
    bool done = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    if (done && deletePending_) {
      done = SetDeletePending(file, false);
      if (done) deletePending_ = false;
    }
    DWORD code = done ? ERROR_SUCCESS : GetLastError();
    if (done) done = RenameOver(file, fullTarget_, tempPathWide_ + L"-old", code);
    if (!done) {
      ReleaseSRWLockExclusive(&gCommitLock);
      Discard();
      Fail("cannot replace", target_, code);
    }
    tempPathWide_.clear();
    tempPath_.clear();
    const bool closed = CloseHandle(file);
    handle_ = nullptr;
    ownsHandle_ = false;
    ReleaseSRWLockExclusive(&gCommitLock);
    if (!closed) Fail("cannot write", target_, GetLastError());
  } else if (ownsHandle_) {
    const bool closed = CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    ownsHandle_ = false;
    if (!closed) Fail("cannot write", target_, GetLastError());
  }
  committed_ = true;
}

void OutputFile::Discard() {
  if (!tempPathWide_.empty()) {
    // Marked for deletion again, in case a failed commit had lifted the mark.
    if (!deletePending_) deletePending_ = SetDeletePending(static_cast<HANDLE>(handle_), true);
  }
  if (ownsHandle_ && handle_) CloseHandle(static_cast<HANDLE>(handle_));
  if (!tempPathWide_.empty() && !deletePending_) DeleteFileW(WindowsPath(tempPathWide_).c_str());
  handle_ = nullptr;
  ownsHandle_ = false;
  deletePending_ = false;
  tempPathWide_.clear();
  tempPath_.clear();
}

}  // namespace velmor::output
