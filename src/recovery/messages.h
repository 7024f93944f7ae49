// The recovery record's messages, in one place.
#pragma once

namespace ozarn::record_msg {

// Standard output.
inline constexpr char WROTE[] = "recovery record %s: %s, %d%% (%llu blocks of %s, %llu parity)\n";
// say() adds nothing in front, so the arguments match the format one for one. Each %llu needs an
// unsigned long long, hence the casts at the callers.
inline constexpr char RESTORED[] = "recovery record %s: %llu damaged blocks, %llu put right by BCH, %llu restored\n";

// Standard error.
inline constexpr char CANNOT_WRITE[] = "%s: cannot write recovery record %s: %s\n";
// report() fills the first %s itself; callers pass only what follows, here the path and the error
// text.
inline constexpr char CANNOT_READ[] = "%s: cannot read %s: %s\n";
inline constexpr char UNREADABLE[] = "%s: recovery record %s has no readable header; not used\n";
// The record comes first and the archive second.
inline constexpr char FOREIGN[] =
    "%s: recovery record %s does not belong to %s (another archive, or the archive changed since); not used\n";
inline constexpr char NOT_RESTORED[] = "%s: recovery record %s: %llu damaged blocks could not be restored\n";
inline constexpr char DAMAGED_REFUSED[] = "%s: %s is damaged; repair it first (no recovery record written)\n";
inline constexpr char NO_WORK_COPY[] = "%s: cannot make a working copy of %s: %s\n";
// Sent when record_header_valid refuses the planned header, before a staged file is opened.
inline constexpr char TOO_LARGE[] = "%s: %s is too large for a recovery record (no record written)\n";
inline constexpr char NOT_REGULAR[] = "%s: %s is not a regular file; not used as a recovery record\n";
// Sent when record_place_taken finds the name in use, before anything is written.
inline constexpr char NOT_REGULAR_TARGET[] =
    "%s: %s is not a regular file; it is left as it is and no recovery record is written\n";
inline constexpr char GREW[] =
    "%s: recovery record %s does not belong to %s (it is longer than the archive the record was made of: appended "
    "to, or another archive); not used\n";
// Here the archive comes first and the record last, with the count between them.
inline constexpr char PADDED[] = "%s: %s ends in %llu zero bytes that were not there when %s was made; they are left out\n";
// The archive's own length goes before the recorded one; swapped, they would still compile.
inline constexpr char SHORTER[] =
    "%s: %s is a whole archive of %llu bytes, shorter than the %llu bytes of the one recovery record %s was made "
    "of (another archive, or the archive changed since); the record is not used\n";
// Missing bytes first, then the full size.
inline constexpr char CUT[] = "%s: %s is cut: %llu of its %llu bytes are missing\n";
inline constexpr char CHANGED[] =
    "%s: %s has changed since its recovery record %s was made (entry %s differs); the record is not used\n";
// The count stands between the record and the archive.
inline constexpr char DIFFERS[] =
    "%s: recovery record %s: %llu blocks of %s differ from it, more than it can restore, while the archive's entry "
    "headers all hold (the archive changed since, or damage beyond the record); not used\n";
// Lost hashes first, then all blocks.
inline constexpr char HASHES_LOST[] =
    "%s: recovery record %s is damaged: the hashes of %llu of %llu blocks are lost; those blocks are taken as they are\n";
// The archive's name is needed twice, the second time inside the command to run.
inline constexpr char ARCHIVE_DAMAGED[] =
    "%s: the archive file %s is damaged; what was read comes from its recovery record, and ozarn --heal %s repairs "
    "the file\n";

}  // namespace ozarn::record_msg
