// Messages of repair, kept together.  Diagnostics (report) start with the
// program name; the report lines (say) go to the output stream.
#pragma once

namespace ozarn::repair_msg {

// Legacy archive validation.
inline constexpr char LEGACY_CANNOT_OPEN[] = "%s: cannot open %s: %s\n";
inline constexpr char LEGACY_BAD_MAGIC[] = "%s: %s is not an ek_vt archive (bad magic/version)\n";
inline constexpr char LEGACY_CORRUPT_HEADER[] = "%s: %s is truncated or has a corrupt entry header\n";
inline constexpr char LEGACY_TRUNCATED[] = "%s: %s is truncated\n";
inline constexpr char LEGACY_TRAILING[] = "%s: %s has trailing bytes after the end marker\n";

// Driver diagnostics.
inline constexpr char CANNOT_OPEN[] = "%s: cannot open %s: %s\n";
inline constexpr char TOO_SHORT[] = "%s: %s is too short to be an archive\n";
inline constexpr char NOT_AN_ARCHIVE[] = "%s: %s is not an OZRN or EKVT archive\n";
inline constexpr char CANNOT_CREATE_OUTPUT[] = "%s: cannot create output directory %s: %s\n";
inline constexpr char CANNOT_SEEK[] = "%s: cannot seek in %s: %s\n";
inline constexpr char CORRUPT_ENTRY_HEADER[] = "%s: truncated or corrupt entry header\n";
inline constexpr char TRUNCATED_DATA[] = "%s: truncated data for %s\n";
inline constexpr char CANNOT_CREATE_DIRECTORY[] = "%s: cannot create directory %s: %s\n";
inline constexpr char SIZE_MISMATCH[] = "%s: %s: size mismatch after repair (got %zu, expected %llu)\n";
inline constexpr char CANNOT_CREATE_PARENT[] = "%s: cannot create %s: %s\n";
inline constexpr char CANNOT_WRITE[] = "%s: cannot write %s: %s\n";
inline constexpr char BLOCKED_BY_LINK[] = "%s: %s: not written, %s is a symbolic link\n";
inline constexpr char NOT_REGULAR_TARGET[] = "%s: %s exists and is not a regular file; not overwritten\n";

// Structural repairs of a damaged archive, each with its offset.
inline constexpr char ARCHIVE_HEADER_CORRECTED[] = "%s: %s: archive header corrected (damaged magic or version)\n";
inline constexpr char HEADER_CORRECTED[] = "%s: %s: entry header at offset %llu corrected (%d bit(s) flipped)\n";
inline constexpr char BYTES_SKIPPED[] = "%s: %s: bytes skipped from offset %llu to %llu\n";
inline constexpr char MARKER_MISSING[] = "%s: %s: no end marker, the archive ends at offset %llu\n";
inline constexpr char DAMAGED_PATH[] = "%s: %s: entry at offset %llu has a damaged path, written as %s\n";
inline constexpr char DAMAGED_DIRECTORY_PATH[] =
    "%s: %s: directory entry at offset %llu has a damaged path, skipped\n";
// A second entry with a path already met (a writer stores each path once).
inline constexpr char DUPLICATE_PATH[] =
    "%s: %s: entry at offset %llu repeats the path %s of an earlier entry (a damaged name), written as %s\n";
// The first of two entries with one path, when the later one is on the
// archive's own chain of headers and this one is not.
inline constexpr char DISPLACED_PATH[] =
    "%s: %s: entry at offset %llu has the path %s of a later entry (a damaged name), written as %s\n";
inline constexpr char DUPLICATE_DIRECTORY_PATH[] =
    "%s: %s: directory entry at offset %llu repeats the path %s of an earlier entry (a damaged name), skipped\n";

// Report lines.
inline constexpr char FAILED_LINE[] = "%s: FAILED (stage %s) after %.3fs, cands %ld crc-rejects %ld sha-rejects %ld\n";
inline constexpr char RECOVERED_LINE[] =
    "%s: RECOVERED at L%d in %.3fs (L0 %.3fs, L1 %.3fs, L2 %.3fs, L3 %.3fs) cands %ld crc-rejects %ld sha-rejects "
    "%ld bch-corrected %d%s\n";
inline constexpr char RS_SUFFIX[] = " (RS corrected %d symbols)";
inline constexpr char LEVEL_DETAIL[] = "  L%d: %.3fs trials %ld split %ld codewords %ld%s\n";
inline constexpr char GPU_SUFFIX[] = " (CUDA)";
inline constexpr char BLOCKS_DETAIL[] = "  blocks %ld/%ld failed%s\n";
inline constexpr char PARTIAL_SUFFIX[] = " (partial: budget hit)";
inline constexpr char SUMMARY_LINE[] =
    "deep repair: %ld recovered (L0 %ld, L1 %ld, L2 %ld, L3 %ld), %ld failed, %ld directories, %.3fs total\n";
inline constexpr char SUMMARY_LINE_STRUCTURAL[] =
    "deep repair: %ld recovered (L0 %ld, L1 %ld, L2 %ld, L3 %ld), %ld failed, %ld directories, %ld structural "
    "repairs, %.3fs total\n";

}  // namespace ozarn::repair_msg
