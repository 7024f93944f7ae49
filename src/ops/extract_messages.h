// Messages and report lines of extraction and testing.
#pragma once

namespace ozarn::extract_msg {

// report() supplies the first %s itself: this text is passed with no argument, MSG_CORRUPT with
// the entry's path alone.
inline constexpr char MSG_BAD_HEADER[] = "%s: truncated or corrupt entry header\n";
inline constexpr char MSG_CLAIMS_MORE[] = "%s: entry %s claims more data than the file holds\n";
// Ends the run with status 3, dropping the entries after it; MSG_CORRUPT also adds 3, but the next
// entry is still handled.
inline constexpr char MSG_TRUNCATED_DATA[] = "%s: truncated data for %s\n";
inline constexpr char MSG_CORRUPT[] = "%s: %s: corrupt or unrecoverable data\n";
inline constexpr char MSG_SIZE_MISMATCH[] = "%s: %s: size mismatch after decode\n";
inline constexpr char MSG_CANNOT_MKDIR[] = "%s: cannot create directory %s: %s\n";
inline constexpr char MSG_CANNOT_CREATE[] = "%s: cannot create %s: %s\n";
inline constexpr char MSG_CANNOT_WRITE[] = "%s: cannot write %s: %s\n";
inline constexpr char MSG_BLOCKED_BY_LINK[] = "%s: %s: not extracted, %s is a symbolic link\n";
inline constexpr char MSG_NAME_NOT_HELD[] = "%s: %s: not extracted, '%s' cannot be a file name on this system\n";
inline constexpr char MSG_NOT_REGULAR_TARGET[] = "%s: %s exists and is not a regular file; not overwritten\n";

// Also printed when testing, and even after making the folder failed: only the returned status
// carries that failure.
inline constexpr char LINE_DIR[] = "  %s (dir)\n";
// The second %s takes SUFFIX_CORRECTED or an empty string, so callers pass two arguments even when
// nothing was corrected.
inline constexpr char LINE_OK[] = "  %s OK%s\n";
inline constexpr char LINE_SKIPPED[] = "  %s skipped\n";
inline constexpr char SUFFIX_CORRECTED[] = " (BCH corrected bit errors)";

}  // namespace ozarn::extract_msg
