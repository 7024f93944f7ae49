// Messages of the command line, kept together.  The first "%s" is always the
// program name; they go to the error stream unless noted.
#pragma once

namespace ozarn {

// A failed write or flush of the listings, lines and summaries (status 2).
inline constexpr char MSG_STDOUT_FAILED[] = "%s: cannot write standard output: %s\n";

// Arguments are matched to the conversions by position, so a change to a text here must go
// together with its report() call.
inline constexpr char MSG_BAD_OZARN_GPU[] = "%s: bad OZARN_GPU '%s' (want auto|gpu|cpu)\n";
inline constexpr char MSG_BAD_OZARN_GPU_DEVICE[] = "%s: bad OZARN_GPU_DEVICE '%s'\n";
inline constexpr char MSG_BAD_OZARN_THREADS[] = "%s: bad OZARN_THREADS '%s' (want a positive integer)\n";

inline constexpr char MSG_O_MISSING[] = "%s: -o needs a directory\n";
inline constexpr char MSG_LEVEL_MISSING[] = "%s: --level needs 0..3\n";
inline constexpr char MSG_LEVEL_RANGE[] = "%s: --level must be 0..3\n";
inline constexpr char MSG_BUDGET_MISSING[] = "%s: --time-budget needs seconds\n";
inline constexpr char MSG_BUDGET_RANGE[] = "%s: --time-budget must be > 0\n";
inline constexpr char MSG_TOTAL_BUDGET_MISSING[] = "%s: --total-budget needs seconds\n";
inline constexpr char MSG_TOTAL_BUDGET_RANGE[] = "%s: --total-budget must be > 0\n";
inline constexpr char MSG_EXCLUDE_MISSING[] = "%s: --exclude needs a pattern\n";
inline constexpr char MSG_EXCLUDE_EMPTY[] = "%s: --exclude needs a non-empty pattern\n";
inline constexpr char MSG_EXCLUDE_FROM_MISSING[] = "%s: --exclude-from needs a file\n";
inline constexpr char MSG_FILES_FROM_MISSING[] = "%s: --files-from needs a file (- for standard input)\n";
// Serves --exclude-from and --files-from alike, with the list's name and the errno text; the run
// then ends with status 1 before any operation starts.
inline constexpr char MSG_LIST_UNREADABLE[] = "%s: cannot read %s: %s\n";
// Said when -c or -a has the archive as its one positional and the list is empty; with another
// input named beside it, an empty list is accepted.
inline constexpr char MSG_FILES_FROM_EMPTY[] = "%s: --files-from %s names no file\n";
inline constexpr char MSG_STDOUT_TERMINAL[] = "%s: refusing to write an archive to a terminal\n";
inline constexpr char MSG_STDIN_TERMINAL[] = "%s: refusing to read an archive from a terminal\n";
// The test looks at the first positional and leaves out -c, whose archive comes last.
inline constexpr char MSG_STREAM_MODE[] = "%s: the archive - (a pipe) goes only with -c, -t, -d, -l, -i and -tr\n";
// Tested before the terminal check, so a run that fails both gets this message.
inline constexpr char MSG_STREAM_RECOVERY[] = "%s: --recovery needs an archive file, not -\n";
inline constexpr char MSG_ENTRY_MISSING[] = "%s: --entry needs a stored path\n";
inline constexpr char MSG_DATESTART_MISSING[] = "%s: -datestart needs a date (YYYY-MM-DD)\n";
// Unlike the message for a missing date, this one quotes the value given and so needs a second
// argument.
inline constexpr char MSG_DATESTART_BAD[] =
    "%s: bad -datestart '%s' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n";
inline constexpr char MSG_DATEEND_MISSING[] = "%s: -dateend needs a date (YYYY-MM-DD)\n";
inline constexpr char MSG_DATEEND_BAD[] = "%s: bad -dateend '%s' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n";
inline constexpr char MSG_YEAR_MISSING[] = "%s: -year needs a year (YYYY)\n";
inline constexpr char MSG_YEAR_BAD[] = "%s: bad -year '%s' (want a year, e.g. 2024)\n";
inline constexpr char MSG_GPU_DEVICE_MISSING[] = "%s: --gpu-device needs an index\n";
inline constexpr char MSG_GPU_DEVICE_BAD[] = "%s: bad --gpu-device '%s'\n";
inline constexpr char MSG_E_MISSING[] = "%s: -e needs a level 0..7\n";
inline constexpr char MSG_BCH_LEVEL_RANGE[] = "%s: BCH level must be 0..7\n";
inline constexpr char MSG_UNKNOWN_POLY[] =
    "%s: unknown BCH polynomial '%s' (want an id 0001..0052, hex or decimal)\n";
inline constexpr char MSG_UNKNOWN_OPTION[] = "%s: unknown option %s\n";

// Goes through usage_error(), which checks that the message takes no argument beyond the program
// name.
inline constexpr char MSG_TOO_MANY_ARGS[] = "%s: too many arguments\n";
// With --files-from the archive alone is enough, as the inputs come from the list.
inline constexpr char MSG_APPEND_ARGS[] = "%s: -a needs an archive and at least one file or directory\n";
inline constexpr char MSG_RECOVERY_MISSING[] = "%s: --recovery needs a percentage 1..100\n";
inline constexpr char MSG_RECOVERY_RANGE[] = "%s: --recovery must be a whole percentage 1..100\n";
// A percentage of 0 counts as not given; --protect then uses DEFAULT_RECOVERY_PERCENT.
inline constexpr char MSG_RECOVERY_MODE[] = "%s: --recovery goes with -c, -a or --protect\n";
inline constexpr char MSG_HEAL_ARGS[] = "%s: --heal needs exactly one archive\n";
inline constexpr char MSG_PROTECT_ARGS[] = "%s: --protect needs exactly one archive\n";
// Reported for more than two positionals; with just the archive, the output directory is the one
// held in the options.
inline constexpr char MSG_REPAIR_ARGS[] = "%s: -r needs an archive and an optional output directory\n";

// Takes the index asked for, then the number of devices: index 3 with one device present reads
// "CUDA device 3 not available (1 device(s) present)". The mode is then set to CPU and the run
// goes on, without the next warning.
inline constexpr char MSG_GPU_DEVICE_UNAVAILABLE[] =
    "%s: warning: CUDA device %d not available (%d device(s) present); falling back to CPU\n";
// Depends on the mode being GPU_MODE_GPU; in any other mode a missing device passes without a
// word.
inline constexpr char MSG_GPU_NO_DEVICE[] =
    "%s: warning: --gpu requested but no CUDA device available; falling back to CPU\n";

// --gpu-list, on the output stream (no program name).
inline constexpr char MSG_GPU_LIST_NONE[] = "no CUDA devices (CPU fallback)\n";
// The two %d after sm_ are printed side by side, so 8 and 6 give sm_86; %zu needs a size_t
// argument, already in MiB.
inline constexpr char MSG_GPU_LIST_DEVICE[] = "device %d: %s (sm_%d%d, %zu MiB)\n";
inline constexpr char MSG_GPU_LIST_UNAVAILABLE[] = "device %d: (unavailable)\n";

inline constexpr char MSG_COMPANION_NOT_FOUND[] =
    "%s: cannot run ozarn-packgauge (not found beside ozarn, in its tools folder, or on PATH; set OZARN_PACKGAUGE)\n";

}  // namespace ozarn
