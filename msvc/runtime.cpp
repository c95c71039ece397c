// SPDX-License-Identifier: MIT
// The little C++ runtime support that msvcrt.dll does not give a DLL built in MSVC mode
// without Microsoft's libraries.
#include <stdlib.h>
#include <new>

namespace std {
const nothrow_t nothrow{};
}

// Old msvcrt.dll's operator new returns null when memory runs out; code that expects
// std::bad_alloc would go on to construct an object at address 0. This one always throws.
void* operator new(size_t size) {
  if (void* block = malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}

void* operator new[](size_t size) {
  return operator new(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return malloc(size != 0 ? size : 1);
}

void operator delete(void* block) noexcept {
  free(block);
}

void operator delete[](void* block) noexcept {
  free(block);
}

void operator delete(void* block, size_t) noexcept {
  free(block);
}

void operator delete[](void* block, size_t) noexcept {
  free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
  free(block);
}

// What a noexcept function that lets an exception out ends in (Visual C++'s runtime library has
// it; msvcrt.dll does not).
extern "C" [[noreturn]] void __std_terminate() {
  abort();
}

// Every exception type's descriptor points at type_info's virtual table, which msvcrt.dll does
// not export. Nothing here uses RTTI, and the runtime matches exception types by their
// descriptors' names, so a table with one entry that is never called serves.
namespace {
void TypeInfoDestructor() {}
}  // namespace

extern "C" void (*const velmor_type_info_vtable[1])() = {TypeInfoDestructor};
#pragma comment(linker, "/alternatename:??_7type_info@@6B@=_velmor_type_info_vtable")

// The load configuration that points the system at the image's table of registered exception
// handlers (SafeSEH), as Visual C++'s runtime would supply it. lld-link fills in the table and
// its length when it links with /safeseh.
extern "C" {
extern const void* const __safe_se_handler_table[];
extern const char __safe_se_handler_count;

struct LoadConfig32 {
  unsigned long size, timeDateStamp;
  unsigned short majorVersion, minorVersion;
  unsigned long globalFlagsClear, globalFlagsSet, criticalSectionDefaultTimeout,
      deCommitFreeBlockThreshold, deCommitTotalFreeThreshold, lockPrefixTable,
      maximumAllocationSize, virtualMemoryThreshold, processHeapFlags, processAffinityMask;
  unsigned short csdVersion, dependentLoadFlags;
  unsigned long editList, securityCookie;
  const void* const* seHandlerTable;
  unsigned long seHandlerCount;
};

extern const LoadConfig32 _load_config_used = {
    sizeof(LoadConfig32),
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    __safe_se_handler_table,
    reinterpret_cast<unsigned long>(&__safe_se_handler_count)};
}
