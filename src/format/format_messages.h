// Messages of the archive readers, kept together so that their texts can be
// reviewed side by side.  The first "%s" is always the program name.
#pragma once

namespace ozarn {

inline constexpr char MSG_CANNOT_OPEN[] = "%s: cannot open %s: %s\n";
inline constexpr char MSG_NOT_REGULAR_ARCHIVE[] = "%s: %s is not a regular file\n";
inline constexpr char MSG_VERSION_4[] =
    "%s: %s is an OZRN v4 archive, which predates the CRC16 migration (v5); re-create it with ozarn -c -- it "
    "cannot be read by this version\n";
inline constexpr char MSG_UNSUPPORTED_VERSION[] =
    "%s: %s is an OZRN archive of unsupported version %d (this version reads v%d only)\n";
inline constexpr char MSG_BAD_MAGIC[] = "%s: %s is not an ozarn archive (bad magic/version)\n";
inline constexpr char MSG_LIST_CORRUPT_HEADER[] = "%s: %s is truncated or has a corrupt entry header\n";
inline constexpr char MSG_LIST_TRUNCATED[] = "%s: %s is truncated\n";
inline constexpr char MSG_TRAILING_BYTES[] = "%s: %s has trailing bytes after the end marker\n";

// Used by the readers that step through an archive entry by entry.
inline constexpr char MSG_STEP_CORRUPT_HEADER[] = "%s: truncated or corrupt entry header\n";
inline constexpr char MSG_STEP_TRUNCATED[] = "%s: truncated archive\n";
inline constexpr char MSG_ENTRY_TOO_LONG[] = "%s: entry %s claims more data than the file holds\n";
// A second entry with a path already seen (arguments: its offset, the path).
inline constexpr char MSG_DUPLICATE_PATH[] =
    "%s: entry at offset %llu repeats the path %s of an earlier entry (a damaged name)\n";

}  // namespace ozarn
