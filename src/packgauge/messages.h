// Every diagnostic of ozarn-packgauge.  Each begins with "%s: ", filled with
// the program name by report().
#pragma once

namespace ozarn::gauge {

// After the program name, the conversions of each format must match the arguments of its report()
// calls in order and type.
inline constexpr char MSG_NO_MODE[] = "%s: no mode given (tools, list, scan, bench, bch)\n";
// parse_options passes one argument more than this takes, because the call is shared with
// MSG_UNKNOWN_OPTION; printf formatting ignores the surplus.
inline constexpr char MSG_UNKNOWN_MODE[] = "%s: unknown mode '%s'\n";
inline constexpr char MSG_UNKNOWN_OPTION[] = "%s: unknown option '%s' for %s\n";
inline constexpr char MSG_OPTION_VALUE[] = "%s: option %s needs a value\n";
inline constexpr char MSG_BAD_TOOL[] = "%s: unknown tool '%s' in --tools (known: %s)\n";
// The range repeats the limit in parse_level; change both together.
inline constexpr char MSG_BAD_LEVEL[] = "%s: bad level '%s' in --levels (want integers 0..22)\n";
inline constexpr char MSG_NEED_PATHS[] = "%s: %s needs at least one path\n";
inline constexpr char MSG_NO_SUCH_PATH[] = "%s: cannot read %s: %s\n";
inline constexpr char MSG_SVG_UNWRITABLE[] = "%s: cannot write %s: %s\n";
inline constexpr char MSG_SVG_NOT_REGULAR[] = "%s: %s exists and is not a regular file; not overwritten\n";
inline constexpr char MSG_STDOUT_FAILED[] = "%s: cannot write standard output: %s\n";
inline constexpr char MSG_NO_OZARN[] =
    "%s: cannot find ozarn (set OZARN_BIN, or put it beside ozarn-packgauge or on PATH)\n";
inline constexpr char MSG_NO_TAR[] = "%s: tar not found; stream compressors skipped\n";
inline constexpr char MSG_TOOL_MISSING[] = "%s: %s not found, skipped\n";
inline constexpr char MSG_LEVEL_SKIPPED[] = "%s: %s has no level %d (%d..%d), skipped\n";
inline constexpr char MSG_NOTHING_TO_RUN[] = "%s: no tool to run\n";
inline constexpr char MSG_WORKDIR[] = "%s: cannot make a working directory: %s\n";
inline constexpr char MSG_RUN_FAILED[] = "%s: %s failed (status %d); see its messages above\n";
// %zu needs size_t arguments, hence the casts in run_bch.
inline constexpr char MSG_PROGRESS[] = "%s: [%zu/%zu] %s %s\n";
// A subject and a reason: a damaged archive's path, or a tool and level with the failure of its
// run.
inline constexpr char MSG_DAMAGED[] = "%s: %s: %s\n";
// Report this only after the working directory's scope has ended, or it is not yet true.
inline constexpr char MSG_INTERRUPTED[] = "%s: interrupted; working files removed\n";
inline constexpr char MSG_WALK[] = "%s: cannot read directory %s: %s\n";

}  // namespace ozarn::gauge
