// Messages of --heal and of the modes that refuse to record a damaged
// archive, in one place.  The first "%s" is the program name.
#pragma once

namespace ozarn::heal_msg {

// Standard output.
inline constexpr char INTACT[] = "%s: %s is intact; nothing to heal\n";
// The three counts are damaged, by BCH, from the record. When the codes run before the record, the
// BCH share is computed as damaged minus restored: 5 damaged with 3 restored prints 2 by BCH.
inline constexpr char HEALED_RECORD[] =
    "%s: healed %s: %llu damaged blocks put back (%llu by BCH, %llu from the record); it matches its record\n";
// Also printed when a record exists but finds the patched copy already intact, so that the codes'
// patches alone healed the archive.
inline constexpr char HEALED_CODES[] =
    "%s: healed %s: %llu entry headers and %llu BCH codewords put right, every entry proved by CRC-16 and SHA-256\n";

// Standard error.
inline constexpr char ENTRY_LEFT[] = "%s: %s: entry %s at offset %llu: %s\n";
// Chosen over ENTRY_LEFT when the problem's path is empty, so it takes one argument fewer.
inline constexpr char WALK_LEFT[] = "%s: %s: at offset %llu: %s\n";
inline constexpr char LEFT_AS_IT_WAS[] = "%s: %s cannot be healed completely; it is left as it was\n";
// Goes with status 2, not 3: the file stamp is compared again after the staged file is checked and
// just before the rename.
inline constexpr char CHANGED_WHILE[] = "%s: %s changed while it was healed; it is left as it was\n";
inline constexpr char CANNOT_REPLACE[] = "%s: cannot replace %s: %s\n";
inline constexpr char CANNOT_OPEN[] = "%s: cannot open %s: %s\n";
inline constexpr char NOT_REGULAR[] = "%s: %s is not a regular file\n";
// Names the archive, though the bytes that failed the match are those of the staged file.
inline constexpr char NOT_MATCHING[] = "%s: the healed %s does not match its recovery record; it is left as it was\n";

// -a and --protect on a damaged archive: nothing is written.
inline constexpr char REFUSED_RECORD[] =
    "%s: %s does not match its recovery record in %llu blocks; run --heal %s first (nothing written)\n";
// The entry count is a size_t passed uncast, hence %zu; the archive is passed twice, the second
// time for the command to run.
inline constexpr char REFUSED_CODES[] =
    "%s: %s is damaged (%llu headers, %llu BCH codewords corrected, %zu entries failing); run --heal %s first "
    "(nothing written)\n";

// -c over an archive: its old record.
inline constexpr char OLD_RECORD_KEPT[] =
    "%s: %s is not a regular file; left alone (it is no recovery record of the new archive)\n";
inline constexpr char OLD_RECORD_STAYS[] = "%s: cannot remove the old recovery record %s: %s\n";
inline constexpr char NOT_A_REGULAR_FILE[] = "not a regular file";

// Reasons, for ENTRY_LEFT and WALK_LEFT.
inline constexpr char WHY_HEADER[] = "header damaged beyond correction";
// A reason is passed as the last %s argument, so it holds no conversions of its own and the
// message supplies the newline.
inline constexpr char WHY_WALK[] = "entry header damaged beyond correction; the entries after it are not reached";
inline constexpr char WHY_CUT[] = "the archive ends inside this entry";
inline constexpr char WHY_END[] = "the archive ends without its end marker";
inline constexpr char WHY_TAIL[] = "bytes follow the end marker";
// The path lies after the header and its CRC-32, so a header can check while its path is damaged.
inline constexpr char WHY_PATH[] = "stored path unsafe (damaged where no checksum covers it)";
inline constexpr char WHY_TWICE[] = "path stored twice (damaged where no checksum covers it)";
inline constexpr char WHY_BCH[] = "BCH codewords damaged beyond correction";
inline constexpr char WHY_CRC[] = "data damaged where BCH finds nothing (CRC-16 fails)";
inline constexpr char WHY_PROOF[] = "corrected data does not pass its CRC-16 and SHA-256";
inline constexpr char WHY_READ[] = "cannot be read";

}  // namespace ozarn::heal_msg
