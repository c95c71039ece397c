// SPDX-License-Identifier: MIT
#include "host/platform/windows_dll.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

#include "host/platform/windows_text.h"

namespace velmor::host::platform {
namespace {

// Loads a plug-in DLL and, when that fails, works out why from the file itself. LoadDll makes the
// path a full one, loads it with the system's error boxes off for the thread, and on failure hands
// the error code to Explain. Explain checks in order that the path exists, is not a folder, is a
// PE image and is built for 32-bit x86, then tests the imports that ReadImageFacts collected with
// CanFind. The first check that fails words the message.
std::wstring Folder(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The parts of a PE file's headers that explain a failed load.
struct ImageFacts {
  bool readable = false;
  bool isImage = false;  // "MZ" and a "PE\0\0" header
  std::uint16_t machine = 0;
  std::vector<std::string> imports;  // the DLLs named in the import table
};

// Copies a T out of the bytes, or returns false where it would run past the end. The offset is
// compared first so the subtraction cannot wrap: 4 bytes at offset 62 of 64 leave only 2, so the
// read is refused. memcpy allows offsets not aligned for T.
template <typename T>
bool ReadAt(const std::vector<char>& bytes, std::size_t offset, T& value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

// Each early return keeps the facts gathered so far, so Explain can tell an unreadable file from a
// non-image or a foreign machine.
ImageFacts ReadImageFacts(const std::wstring& path) {
  ImageFacts facts;
  std::ifstream in(std::filesystem::path(WindowsPath(path)), std::ios::binary | std::ios::ate);
  if (!in) return facts;
  // The headers and import names of any sane DLL lie in its first 16 MB.
  const std::streamoff size = in.tellg();
  in.seekg(0);
  // A failed tellg gives -1, which the clamp turns into an empty buffer instead of a huge size.
  std::vector<char> bytes(static_cast<std::size_t>(std::clamp<std::streamoff>(size, 0, 16 << 20)));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  facts.readable = true;
  std::uint16_t mz = 0;
  std::uint32_t peOffset = 0, signature = 0;
  if (!ReadAt(bytes, 0, mz) || mz != 0x5A4D || !ReadAt(bytes, 0x3C, peOffset) ||
      !ReadAt(bytes, peOffset, signature) || signature != 0x00004550) {
    return facts;
  }
  facts.isImage = true;
  IMAGE_FILE_HEADER file{};
  if (!ReadAt(bytes, peOffset + 4, file)) return facts;
  facts.machine = file.Machine;
  // 64-bit images lay out the optional header differently, and Explain uses the imports of x86
  // ones only.
  if (file.Machine != IMAGE_FILE_MACHINE_I386) return facts;
  const std::size_t optional = peOffset + 4 + sizeof(IMAGE_FILE_HEADER);
  IMAGE_OPTIONAL_HEADER32 header{};
  if (!ReadAt(bytes, optional, header) ||
      header.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
    return facts;
  }
  // The section table follows the optional header, whose length the file header states; it need
  // not equal the struct's size.
  const std::size_t sections = optional + file.SizeOfOptionalHeader;
  // An address in the loaded image, as an offset in the file.
  auto fileOffset = [&](std::uint32_t rva, std::size_t& offset) {
    for (unsigned i = 0; i < file.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section{};
      if (!ReadAt(bytes, sections + i * sizeof(section), section)) return false;
      const std::uint32_t extent = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < extent) {
        // With a section at address 0x2000 and file offset 0x600, address 0x2010 gives 0x10 +
        // 0x600 = 0x610.
        offset = rva - section.VirtualAddress + section.PointerToRawData;
        return true;
      }
    }
    return false;
  };
  std::size_t entry = 0;
  if (!fileOffset(header.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress, entry)) {
    return facts;
  }
  // An entry whose Name is 0 ends the table; the cap of 256 bounds the walk when there is none.
  for (int count = 0; count < 256; ++count, entry += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR import{};
    if (!ReadAt(bytes, entry, import) || import.Name == 0) break;
    std::size_t name = 0;
    if (!fileOffset(import.Name, name) || name >= bytes.size()) break;
    const std::size_t end = std::min(bytes.size(), name + 260);
    std::string text;
    for (std::size_t i = name; i < end && bytes[i] != '\0'; ++i) text += bytes[i];
    facts.imports.push_back(text);
  }
  return facts;
}

// Whether the loader would find an imported DLL for a plug-in in folder: beside the plug-in, or
// anywhere on the standard search path (the runner's folder, the system folders, PATH).
bool CanFind(const std::string& dll, const std::wstring& folder) {
  const std::wstring name = WideFromUtf8(dll);
  const DWORD beside = GetFileAttributesW((folder + L"\\" + name).c_str());
  if (beside != INVALID_FILE_ATTRIBUTES && !(beside & FILE_ATTRIBUTE_DIRECTORY)) return true;
  // Mapped as data, the DLL runs no code and its own imports are not resolved, so one whose
  // dependencies are missing still counts as found.
  HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return false;
  FreeLibrary(module);
  return true;
}

std::string Explain(const std::wstring& full, DWORD code) {
  std::string name = "'";  // built in steps: GCC 12 misreads "'" + string (-Wrestrict)
  name += Utf8FromWide(full);
  name += "'";
  std::string reason = SystemMessage(code, name);
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD missing = GetLastError();
    if (missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) {
      return reason + "; there is no such file";
    }
    return reason;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return reason + "; it is a folder, not a DLL";
  const ImageFacts facts = ReadImageFacts(full);
  if (!facts.readable) return reason;
  if (!facts.isImage) return reason + "; the file is not a Windows DLL";
  if (facts.machine == IMAGE_FILE_MACHINE_AMD64 || facts.machine == 0xAA64) {
    return reason +
           "; it is a 64-bit DLL, and this runner is 32-bit: it loads 32-bit plug-ins only";
  }
  if (facts.machine != IMAGE_FILE_MACHINE_I386) {
    return reason + "; it is not a 32-bit x86 DLL";
  }
  std::string missing;
  for (const std::string& dll : facts.imports) {
    bool found = false;
    try {
      // A name that throws here stays not found and is listed as missing, so the other imports are
      // still checked.
      found = CanFind(dll, Folder(full));
    } catch (const std::exception&) {
    }
    if (!found) missing += (missing.empty() ? "" : ", ") + dll;
  }
  if (!missing.empty()) {
    return reason + "; it needs " + missing +
           ", found neither beside it nor on the DLL search path";
  }
  // Reached only when no import read from the file is missing, which leaves the DLLs further down
  // the chain.
  if (code == ERROR_MOD_NOT_FOUND) {
    return reason + "; a DLL that one of its DLLs needs is missing";
  }
  return reason;
}

}  // namespace

void* LoadDll(const std::string& path, std::string& error) {
  std::wstring full;
  try {
    const std::wstring wide = WideFromUtf8(path);
    full = FullPath(wide);
    if (full.empty()) full = wide;
  } catch (const std::exception& e) {
    error = "cannot load '" + path + "': " + e.what();
    return nullptr;
  }
  // No error box for a missing DLL: the reason goes into the message instead. (For this thread
  // only: every worker loads its own plug-ins.)
  DWORD previous = 0;
  const bool quiet =
      SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous) != 0;
  HMODULE module =
      LoadLibraryExW(WindowsPath(full).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Taken before Explain and SetThreadErrorMode run, since their system calls can replace the
  // thread's last error.
  const DWORD code = GetLastError();
  if (!module) error = "cannot load '" + path + "': " + Explain(full, code);
  if (quiet) SetThreadErrorMode(previous, nullptr);
  return module;
}

}  // namespace velmor::host::platform
