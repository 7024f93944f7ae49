// Archive creation (-c) and the entry-writing loop shared with append.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/place.h"
#include "ops/collect.h"
#include "pipeline/entry_encode.h"

namespace ozarn {

// Called once the new archive is complete, just before it replaces the
// old one: false keeps the old archive (status 2; the hook says why).
using BeforeReplace = std::function<bool()>;

// Exit status 0, 1 or 2.
int create_archive(const std::vector<std::string>& inputs, const char* output, int level, const EncodeOptions& options,
                   OverwriteMode overwrite, const BeforeReplace& before_replace = {}, const CollectRules& rules = {});
// Writes every item as an entry at the current position of f; 0 or -1.
// Files that shrank or grew while they were read are stored as read,
// reported and counted in *changed (when given).
int write_entries(FILE* f, const InputList& list, int level, const EncodeOptions& options, uint64_t* total_original,
                  uint64_t* total_stored, size_t* changed = nullptr);
}  // namespace ozarn
