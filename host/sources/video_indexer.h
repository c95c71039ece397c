// SPDX-License-Identifier: MIT
// VideoSource's indexer: decodes a file's stream once, hashing its pictures on a thread of its
// own while the decode goes on, and keeps the result in the cache folder (video_index.h) and in a
// registry of the indexes in use in this process, so that several clips of one file (the
// runner's workers each open their own) decode it once. Errors are thrown as media::MediaError.
#pragma once

#include <memory>

#include "host/memory_budget.h"
#include "host/sources/video_decoder.h"
#include "host/sources/video_index.h"

namespace velmor::host {

// The file's index, decoded afresh: on frame threads, or on one thread when the decode meets
// damage (VideoIndex::threads says which).
VideoIndex BuildVideoIndex(const VideoFile& file, const std::shared_ptr<MemoryBudget>& budget);

// The file's index: one a clip of this process already holds for the same file contents, else
// the cache folder's, else BuildVideoIndex's (then kept in the cache folder). fromCache, when
// given, is set to whether the index came from the cache folder and was never checked since.
std::shared_ptr<const VideoIndex> SharedVideoIndex(const VideoFile& file,
                                                   const std::shared_ptr<MemoryBudget>& budget,
                                                   bool* fromCache = nullptr);

// For an index read from the cache folder that the file no longer decodes as: drops the cache
// folder's entry and indexes the file again.
VideoIndex RebuildVideoIndex(const VideoFile& file, const std::shared_ptr<MemoryBudget>& budget);

// Keeps index in the cache folder for the file as it is now (unless its index is never kept).
void KeepVideoIndex(const VideoFile& file, const VideoIndex& index);

}  // namespace velmor::host
