// SPDX-License-Identifier: MIT
// What the cases share: the files the source cases write their inputs to (one directory per
// process under the system's temporary directory, removed when the process ends normally), the
// environment every case runs in, and the checks of what a case leaves behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/environment.h"
#include "plugin/avisynth.h"

namespace velmor::fuzz {

// The path of a file of this name in the process's case directory.
std::string CaseFile(const std::string& name);

void WriteCaseFile(const std::string& path, const uint8_t* data, std::size_t size);

// Poisoned frames inside canary guards, so that a stray read or write shows.
host::EnvironmentOptions GuardedCaseOptions();

// Empty, or the finding when a source's error does not start with the source's name.
std::string UnnamedSourceError(const AvisynthError& error, const char* source);

// Empty, or the finding when clips made since clipsBefore are still alive.
std::string LeakedClips(int clipsBefore);

}  // namespace velmor::fuzz
