// The help text.  Every "%s" becomes the program name; the word "ozarn" in
// the three "ozarn ratio" example lines and in 'ozarn ratio --help' is fixed.
#include "cli/usage.h"

#include <cstring>

#include "common/diag.h"

namespace ozarn {

// This is not a printf format: print_usage() replaces the pair "%s" and copies everything else,
// which is why the bare percent sign in "PCT % (1..100)" may stand as it is. As a raw string it
// takes quotes and line breaks literally, and the text starts right after the opening parenthesis
// so that no blank line comes first. The ranges and defaults are written out by hand: -e 0..7,
// --level up to 3, 120 seconds per entry and ./repaired repeat what scan_arguments() and
// CliOptions hold, so a change there needs one here.
const char* const USAGE_TEXT = R"USAGE(Usage: %s -c|-d|-l|-t|-a|-i|-tr|-r [options] <input> [output] [selectors...]

  -c            compress a file or directory into one .ozarn archive
  -a            append files/dirs to an archive (creates it if
                missing): -a <archive.ozarn> <file|dir> [...]
                New entries use the same -e / poly=
                options as -c. A stored path that already exists
                is replaced (exactly one entry per path remains).
                Without duplicates the append is incremental
                (no rewrite of the existing archive).
  -d            decompress an archive (extracts into [output] dir, default .)
                With selectors after the dest dir, extracts only
                matching entries: -d <arc> <dest> <selector> [...]
  -l            list an archive's contents (selectors filter it)
  -t            test an archive (decode and verify, write nothing)
                Selectors go right after the archive: -t <arc> <selector> [...]
  -i            inspect an archive: path, type, permissions,
                mtime, sizes, level, and error correction for every
                entry, from the headers only — no data is read,
                nothing is decompressed. Selectors filter it.
  -tr           print an archive as a tree, like the Linux
                `tree` command, with a directory/file count.
                Selectors filter it.
  -r            repair an archive: recover entries whose bit
                errors exceed the BCH limit t, in escalating
                levels L0-L3 (standard decode, Chase-1,
                Chase-2, cross-block). Recovered files go to
                [output] dir (default ./repaired). --level N
                caps the level (default 3), --time-budget S
                the seconds per entry (default 120). On a
                CUDA build the L1 Chase-1 scan runs on the
                GPU when a device is present, else CPU.
  --recovery PCT  with -c or -a, also write a recovery record
                <archive>.ozrec of PCT % (1..100) of the archive's
                size; -a refreshes an existing record by itself.
                -t, -d and -r find the record beside the archive
                and restore damaged blocks (lost sectors, bursts,
                a cut tail) in a working copy before reading.
  --protect <archive>  test an archive completely and write its
                recovery record (--recovery PCT, default 10)
  --heal <archive>  put a damaged archive back as it was made:
                BCH corrections, header corrections and its
                recovery record, each proved exact, replace it
                in place; when anything cannot be restored it
                is left as it was (status 3)
  --total-budget S  with -r, the seconds for the whole repair: once
                they are spent, the entries left get the standard
                decode (L0) only
  --exclude PAT  with -c, -a, -t, -d, -l, -i, -tr: leave out the
                paths that the shell glob PAT (*, ?, [...], **
                for any depth) matches in whole components:
                node_modules, '*.o', 'build/**'. Repeatable;
                --exclude-from FILE reads patterns, one a line.
  --files-from FILE  with -c or -a, also take the paths listed in
                FILE (- for standard input), one a line, or
                NUL-separated with --null (find -print0); each
                is stored under its listed path. Directories are
                walked unless --no-recursion.
  -c <input> -  write the archive to standard output (a pipe,
                never a terminal); progress goes to standard error
  -t - (also -d, -l, -i, -tr)  read the archive from standard
                input as it arrives (a pipe); no record is used
  ratio         compression-ratio analysis (packgauge): scan
                archives by ratio, benchmark ozarn vs zip/arj/
                xz/gzip/zstd/bzip2 across levels, and measure
                BCH parity overhead for -e 0..7.  Modes:
                ratio [scan|bench|bch|list|tools] ...; see
                'ozarn ratio --help'.  Also installed as the
                standalone ozarn-packgauge program.
  -datestart <date>  only entries with mtime on or after this date
  -dateend <date>    only entries with mtime on or before this date
                Dates are YYYY-MM-DD (whole day, inclusive) or
                YYYY-MM-DDTHH:MM:SS (exact). Filters -d, -i, -tr
                (and -t, -l); they AND with each other and with
                any path selector.
  -year <YYYY>  only entries whose mtime falls in that year
                (same as that year's Jan 1 - Dec 31). Combines
                with -datestart / -dateend; both must match.
  -0 .. -9      compression level, like lzip (default -6). -0
                stores entries uncompressed; BCH still applies.
                Without -0, an entry whose compressed blob would
                be no smaller than the original is stored
                uncompressed automatically (level 0).
  -e <0..7>     BCH correction level t: 0 = none, 1 -> t=1,
                2 -> t=2, 3 -> t=4, 4 -> t=8, 5 -> t=16,
                6 -> t=32, 7 -> t=32 (default -e 4, t=8).
                -e 0 writes no error correction.
  poly=NN       pin one BCH polynomial by id, hex (poly=003a)
                or decimal (poly=58); overrides -e. The id must
                be one of the 82 embedded polys (0001..0052).
                Without poly=, the most efficient poly for each
                file's blob length is picked automatically.
  --gpu         BCH encode/decode on the GPU (CUDA batch:
                many files/chunks in parallel, pinned
                buffers + streams). Falls back to CPU with
                a warning when no CUDA device is present;
                output is byte-identical either way. Small
                inputs are slower on GPU (transfer + launch
                overhead) -- see docs/gpu-batch.md.
  --cpu         never use the GPU (default is auto: GPU only
                when a blob/batch is large enough to win)
  --gpu-device N  use CUDA device N (implies --gpu)
  --gpu-list    list CUDA devices and exit (for GUI toggles)
                Environment defaults: OZARN_GPU=auto|gpu|cpu,
                OZARN_GPU_DEVICE=N; flags override them.
  -y            overwrite without asking
  -n            never overwrite (skip existing files)
  --ask         ask before overwriting (default). -a used to mean
                this; it is now the append mode.
  -h, --help    this help

Selectors: a selector matches an entry if it equals the entry's
stored path exactly, or is a prefix of it and the next character
is '/' (so 'photos' matches 'photos/a.jpg' but not 'photos2/a.jpg').
A selector ending in '/' matches everything under it. For -d the
dest dir must be given explicitly when selectors are used.
A selector matching nothing prints a message and exits 0.

Examples:
  %s -c photos/                 photos/ -> photos.ozarn
  %s -c -9 -e 5 docs/ backup.ozarn
  %s -c poly=003a src/          pin BCH poly 0x003a (m=18, t=32)
  %s -c -e 0 docs/ no-ecc.ozarn
  %s -c -0 raw/                 store raw data uncompressed
  %s -a backup.ozarn more/       append a directory to backup.ozarn
  %s -a backup.ozarn a.txt b.txt append two files
  %s -d backup.ozarn             extract into .
  %s -d -y backup.ozarn out/
  %s -d backup.ozarn out/ photos/   extract only photos/ from backup.ozarn
  %s -t backup.ozarn photos/a.jpg   test only that one file
  %s -i backup.ozarn            inspect: headers only, no decompress
  %s -tr backup.ozarn           print the archive as a tree
  %s -d backup.ozarn out/ -year 2024   extract only 2024 files
  %s -i backup.ozarn -datestart 2024-01-01 -dateend 2024-06-30
                               inspect only Jan-Jun 2024 entries
  %s -tr backup.ozarn photos/ -year 2025   tree of 2025 photos only
  ozarn ratio scan .            rank archives here by ratio
  ozarn ratio bench docs/       ozarn vs zip/arj/xz/... table
  ozarn ratio bch docs/         BCH parity for -e 0..7
  %s -r backup.ozarn            repair into ./repaired
  %s -r -o fixed/ backup.ozarn   repair into fixed/

Exit codes: 0 ok, 1 usage, 2 I/O error, 3 corrupt/unrecoverable.
)USAGE";

// Writes the text piece by piece, putting the program name into each gap, so the number of "%s"
// marks is free and an example line can be added without touching this function. With the name
// "ozarn", the first round writes the seven bytes "Usage: ", then "ozarn", and goes on from "
// -c|-d". The stream is the caller's choice: scan_arguments() passes the output stream for -h and
// the error stream after an unknown option. It is neither flushed nor closed here, and write
// errors are not reported.
void print_usage(FILE* stream) {
  // Fetched once, so that every gap in one printout gets the same name.
  const char* name = program_name();
  // Marks the first character not yet written. Everything before it has gone out, so each
  // character of the text is written once and in order; the text itself is not changed.
  const char* p = USAGE_TEXT;
  // Only the exact pair counts, so a percent sign followed by anything else is ordinary text.
  // There is no escape either: "%%" would come out as two signs. When no pair is left, strstr
  // gives null and the rest is written below the loop.
  while (const char* hole = std::strstr(p, "%s")) {
    // The piece ends at the mark and not at a zero, so it needs fwrite with a length; fputs would
    // run on to the end of the whole text. With two marks side by side the length is 0 and nothing
    // is written.
    std::fwrite(p, 1, static_cast<size_t>(hole - p), stream);
    // Written as plain characters and not searched again, so a program name that itself holds "%s"
    // appears unchanged and cannot add another round to the loop.
    std::fputs(name, stream);
    // The 2 is the length of "%s". Without stepping over the mark, the next search would find the
    // same one and the loop would not end. After a mark at the very end of the text, p is at the
    // terminating zero, which both strstr and fputs accept.
    p = hole + 2;
  }
  // What follows the last mark, here the end of the "repair into fixed/" example and the exit
  // codes. This piece does end at the terminating zero, so fputs fits. It adds no newline, and
  // none is needed because the text ends with its own.
  std::fputs(p, stream);
}

}  // namespace ozarn
