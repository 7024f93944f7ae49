// The recovery record's messages, in one place.
#pragma once

namespace ozarn::record_msg {

// Standard output.
inline constexpr char WROTE[] = "recovery record %s: %s, %d%% (%llu blocks of %s, %llu parity)\n";
inline constexpr char RESTORED[] = "recovery record %s: %llu damaged blocks, %llu put right by BCH, %llu restored\n";

// Standard error.
inline constexpr char CANNOT_WRITE[] = "%s: cannot write recovery record %s: %s\n";
inline constexpr char CANNOT_READ[] = "%s: cannot read %s: %s\n";
inline constexpr char UNREADABLE[] = "%s: recovery record %s has no readable header; not used\n";
inline constexpr char FOREIGN[] =
    "%s: recovery record %s does not belong to %s (another archive, or the archive changed since); not used\n";
inline constexpr char NOT_RESTORED[] = "%s: recovery record %s: %llu damaged blocks could not be restored\n";
inline constexpr char DAMAGED_REFUSED[] = "%s: %s is damaged; repair it first (no recovery record written)\n";
inline constexpr char NO_WORK_COPY[] = "%s: cannot make a working copy of %s: %s\n";

}  // namespace ozarn::record_msg
