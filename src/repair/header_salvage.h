// Salvage of a damaged archive header: one flipped bit in the magic or the
// version byte need not cost the archive, when the entries that follow say
// which it was.
#pragma once

#include <cstdint>
#include <cstdio>

#include "format/archive_input.h"

namespace ozarn {

// Salvage of a damaged archive header (bytes 0..15).  The magic is taken for
// "OZRN" and the version for 5 when together they differ from them in at
// most two bits and the entries that follow read as version-5 entries (their
// CRC-32s match, and so do the CRC-16s of their payloads).  0 when the header
// is right, 1 when it was taken as damage, -1 when it is refused.
int salvage_archive_header(const ArchiveInput& in, uint64_t archive_size);
int salvage_archive_header(FILE* f, uint64_t archive_size);

}  // namespace ozarn
