// The command line as a user meets it: the built program runs in a scratch
// folder, and its exact stdout, stderr and exit status are compared.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ops/collect.h"
#include "support/support.h"

namespace {

using ozarn_test::RunResult;
using ozarn_test::TempDir;
using Args = std::vector<std::string>;

// The help text as documented for users, kept here apart from the program's
// own copy: "%s" stands for the program name.
const char* const DOCUMENTED_USAGE = R"USAGE(Usage: %s -c|-d|-l|-t|-a|-i|-tr|-r [options] <input> [output] [selectors...]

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

// Builds the help text the program should print by putting name in place of each "%s". The search
// runs over the source text and not over the result, so a name that itself held "%s" would not be
// expanded again. The default is the name that the built program is normally run under;
// ProgramNameFromArgv0 passes another one.
std::string usage(const std::string& name = "ozarn") {
  std::string s = DOCUMENTED_USAGE, out;
  size_t at = 0, hole;
  while ((hole = s.find("%s", at)) != std::string::npos) {
    out += s.substr(at, hole - at) + name;
    // Skips the two characters of the marker; the text after the last marker is added by the
    // return.
    at = hole + 2;
  }
  return out + s.substr(at);
}

// One run of the program and all that it must produce. The outputs are compared in full, not
// searched, so a stray warning or a missing newline fails the case.
struct Case {
  Args args;
  // Settings of the form NAME=value that are added to the cleaned environment of run_cases.
  std::vector<std::string> env;
  int status;
  std::string out;
  std::string err;
};

// The leading control character keeps the marker apart from any message that merely has the word
// usage in it. The hex escape ends before the u, which is no hex digit, so the marker is one
// control byte and five letters.
const std::string U = "\x01usage";  // stands for the usage text in the table

// Puts the whole help text in place of each marker and leaves the rest as it is. An expected text
// of "ozarn: unknown option -x\n" + U becomes that message followed at once by the full help,
// which is how the program reports a misused command line.
std::string expand(const std::string& s) {
  std::string r;
  size_t at = 0, hole;
  while ((hole = s.find(U, at)) != std::string::npos) {
    r += s.substr(at, hole - at) + usage();
    at = hole + U.size();
  }
  return r + s.substr(at);
}

// Every case runs in an empty folder, which must still be empty afterwards:
// nothing may touch the file system before the command line is accepted.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    TempDir dir;
    // The bare names clear these variables, so that settings of the person running the tests
    // cannot change a result. Bare is not the same as empty: GpuEnvironmentAndSettlement expects
    // "OZARN_GPU=" with nothing after it to be refused.
    std::vector<std::string> env = {"OZARN_GPU", "OZARN_GPU_DEVICE", "OZARN_THREADS"};
    // The settings of the case come after the cleared names, so that they are the ones that last.
    env.insert(env.end(), c.env.begin(), c.env.end());
    RunResult r = ozarn_test::run_ozarn(c.args, dir.path(), "", env);
    // The label shows the settings and each argument in brackets, so that empty arguments and
    // those with spaces can be told apart in a failure.
    std::string label;
    for (const auto& e : c.env) label += e + " ";
    for (const auto& a : c.args) label += "[" + a + "] ";
    // The checks do not stop at a failure, so one run reports each wrong part of each case in the
    // table.
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, expand(c.out)) << label;
    EXPECT_EQ(r.err, expand(c.err)) << label;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << label;
  }
}

// Help that was asked for goes to standard output with status 0, while a command line without a
// usable mode gets the same text on standard error with status 1. The --gpu-list rows expect the
// answer of a machine on which the program finds no CUDA device.
TEST(CommandLine, HelpAndMissingMode) {
  // Arguments are taken from left to right, and -h or --gpu-list ends the scan where it stands. So
  // "-c x -h -e 9" prints the help without looking at the bad level, while "-e 9 -h" fails on the
  // level before it gets to the help.
  run_cases({
      {{}, {}, 1, "", U},
      {{"-d"}, {}, 1, "", U},
      {{"file.txt"}, {}, 1, "", U},
      {{"-"}, {}, 1, "", U},
      {{"ratio2"}, {}, 1, "", U},
      {{"-h"}, {}, 0, U, ""},
      {{"--help"}, {}, 0, U, ""},
      {{"-c", "x", "-h", "-e", "9"}, {}, 0, U, ""},
      {{"-e", "9", "-h"}, {}, 1, "", "ozarn: BCH level must be 0..7\n"},
      {{"--gpu-list"}, {}, 0, "no CUDA devices (CPU fallback)\n", ""},
      {{"--gpu-list", "-e", "9", "--bogus"}, {}, 0, "no CUDA devices (CPU fallback)\n", ""},
      {{"-e", "9", "--gpu-list"}, {}, 1, "", "ozarn: BCH level must be 0..7\n"},
  });
}

// Accepted values are shown by ending the row with -h: if the help appears with status 0,
// everything before it passed. A refused value needs no -h, as the scan stops there with a message
// of one line. Only an unknown option has the help text added to its message.
TEST(CommandLine, OptionValues) {
  const std::string bch = "ozarn: BCH level must be 0..7\n";
  // Starts with the quote that closes the rejected value, so each row joins its message from the
  // common start, the value as typed and this ending.
  const std::string poly = "' (want an id 0001..0052, hex or decimal)\n";
  // Number parsing differs by option. Levels read the leading digits and ignore the rest, so 3junk
  // is 3, but a value with no digit is refused and not taken as 0. Device indexes and years must
  // be numbers throughout. For poly=, 65594 is 65536 + 58 and hex 10003a ends in 003a; both would
  // become the valid id 58 if cut to 16 bits, so these rows prove that the range is checked on the
  // full number. Of the two 29 February dates only the one in 2024, a leap year, is accepted.
  run_cases({
      // BCH level: separate, attached and long forms; lenient conversion.
      {{"-e3", "-h"}, {}, 0, U, ""},
      {{"-e", "3", "-h"}, {}, 0, U, ""},
      {{"--ecc", "3", "-h"}, {}, 0, U, ""},
      {{"--rs", "7", "-h"}, {}, 0, U, ""},
      {{"-e", "3junk", "-h"}, {}, 0, U, ""},
      {{"-e", " +3", "-h"}, {}, 0, U, ""},
      // A value without a digit is no level 0.
      {{"-ex", "-h"}, {}, 1, "", bch},
      {{"-e", "x", "-h"}, {}, 1, "", bch},
      {{"--ecc", "", "-h"}, {}, 1, "", bch},
      {{"--rs", "+", "-h"}, {}, 1, "", bch},
      {{"-e", " x3"}, {}, 1, "", bch},
      {{"-e", "-1"}, {}, 1, "", bch},
      {{"-e8"}, {}, 1, "", bch},
      {{"-e", "99999999999999999999"}, {}, 1, "", bch},
      {{"-e"}, {}, 1, "", "ozarn: -e needs a level 0..7\n"},
      {{"--ecc=3"}, {}, 1, "", "ozarn: unknown option --ecc=3\n" + U},
      {{"--output=dir"}, {}, 1, "", "ozarn: unknown option --output=dir\n" + U},
      // Compression level.
      {{"-7", "-0", "-9", "-h"}, {}, 0, U, ""},
      {{"-10"}, {}, 1, "", "ozarn: unknown option -10\n" + U},
      {{"-x", "-e", "9"}, {}, 1, "", "ozarn: unknown option -x\n" + U},
      // Pinned code.
      {{"poly=0x3A", "-poly=3a", "--poly=003a", "poly=58", "poly=0052", "poly=1", "poly=0X52", "-h"}, {}, 0, U, ""},
      {{"poly=83"}, {}, 1, "", "ozarn: unknown BCH polynomial '83" + poly},
      {{"poly=0"}, {}, 1, "", "ozarn: unknown BCH polynomial '0" + poly},
      {{"poly="}, {}, 1, "", "ozarn: unknown BCH polynomial '" + poly},
      {{"--poly=0x"}, {}, 1, "", "ozarn: unknown BCH polynomial '0x" + poly},
      {{"-poly=0x0x3a"}, {}, 1, "", "ozarn: unknown BCH polynomial '0x0x3a" + poly},
      {{"poly=3g"}, {}, 1, "", "ozarn: unknown BCH polynomial '3g" + poly},
      {{"poly= 58"}, {}, 1, "", "ozarn: unknown BCH polynomial ' 58" + poly},
      {{"poly=65594"}, {}, 1, "", "ozarn: unknown BCH polynomial '65594" + poly},
      {{"poly=10003a"}, {}, 1, "", "ozarn: unknown BCH polynomial '10003a" + poly},
      // GPU device index: strict integer 0..1024.
      {{"--gpu-device", "1024", "-h"}, {}, 0, U, ""},
      {{"--gpu-device=0", "-h"}, {}, 0, U, ""},
      {{"--gpu-device", "1025"}, {}, 1, "", "ozarn: bad --gpu-device '1025'\n"},
      {{"--gpu-device", "-1"}, {}, 1, "", "ozarn: bad --gpu-device '-1'\n"},
      {{"--gpu-device=2x"}, {}, 1, "", "ozarn: bad --gpu-device '2x'\n"},
      {{"--gpu-device="}, {}, 1, "", "ozarn: bad --gpu-device ''\n"},
      {{"--gpu-device"}, {}, 1, "", "ozarn: --gpu-device needs an index\n"},
      // Year: strict 1970..9999.
      {{"-year", "1970", "--year=9999", "-year=2024", "-h"}, {}, 0, U, ""},
      {{"-year", "1969"}, {}, 1, "", "ozarn: bad -year '1969' (want a year, e.g. 2024)\n"},
      {{"--year", "10000"}, {}, 1, "", "ozarn: bad -year '10000' (want a year, e.g. 2024)\n"},
      {{"-year=2024x"}, {}, 1, "", "ozarn: bad -year '2024x' (want a year, e.g. 2024)\n"},
      {{"-year"}, {}, 1, "", "ozarn: -year needs a year (YYYY)\n"},
      // Dates.
      {{"-datestart", "2024-02-29", "--dateend=2024-06-30T12:00:00", "-dateend", "2024-01-05 10:00:00", "-h"},
       {},
       0,
       U,
       ""},
      {{"-datestart", "2023-02-29"},
       {},
       1,
       "",
       "ozarn: bad -datestart '2023-02-29' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n"},
      {{"--dateend=2024-1-5"},
       {},
       1,
       "",
       "ozarn: bad -dateend '2024-1-5' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n"},
      {{"-datestart"}, {}, 1, "", "ozarn: -datestart needs a date (YYYY-MM-DD)\n"},
      {{"--dateend"}, {}, 1, "", "ozarn: -dateend needs a date (YYYY-MM-DD)\n"},
      // Repair options.
      {{"--time-budget", "0.5", "--time-budget=1e2", "-h"}, {}, 0, U, ""},
      {{"--time-budget", "0"}, {}, 1, "", "ozarn: --time-budget must be > 0\n"},
      {{"--time-budget", "abc"}, {}, 1, "", "ozarn: --time-budget must be > 0\n"},
      {{"--time-budget=inf"}, {}, 1, "", "ozarn: --time-budget must be > 0\n"},
      {{"--time-budget=-3"}, {}, 1, "", "ozarn: --time-budget must be > 0\n"},
      {{"--time-budget"}, {}, 1, "", "ozarn: --time-budget needs seconds\n"},
      {{"--total-budget", "0.5", "--total-budget=1e2", "-h"}, {}, 0, U, ""},
      {{"--total-budget", "0"}, {}, 1, "", "ozarn: --total-budget must be > 0\n"},
      {{"--total-budget=-3"}, {}, 1, "", "ozarn: --total-budget must be > 0\n"},
      {{"--total-budget"}, {}, 1, "", "ozarn: --total-budget needs seconds\n"},
      {{"--level", "3", "--level=0", "--level", "2x", "-h"}, {}, 0, U, ""},
      {{"--level", "4"}, {}, 1, "", "ozarn: --level must be 0..3\n"},
      {{"--level=-1"}, {}, 1, "", "ozarn: --level must be 0..3\n"},
      {{"--level", "x"}, {}, 1, "", "ozarn: --level must be 0..3\n"},
      {{"--level="}, {}, 1, "", "ozarn: --level must be 0..3\n"},
      {{"--level"}, {}, 1, "", "ozarn: --level needs 0..3\n"},
      {{"--entry"}, {}, 1, "", "ozarn: --entry needs a stored path\n"},
      {{"-o"}, {}, 1, "", "ozarn: -o needs a directory\n"},
      // A value is taken whatever it looks like.
      {{"-o", "-h", "--entry=-e", "--entry", "-h", "-h"}, {}, 0, U, ""},
      {{"-v", "--verbose", "-y", "--force", "-n", "--no-clobber", "--ask", "--gpu", "--cpu", "-h"}, {}, 0, U, ""},
  });
}

// The rows with -h show that a bad value stops the program even when only the help was wanted.
// Spaces around the number are allowed, but an empty value is refused and does not count as unset.
// 99999 is refused though it is a positive integer, so there is an upper limit that the message
// does not mention.
TEST(CommandLine, ThreadCountEnvironment) {
  run_cases({
      {{"-h"}, {"OZARN_THREADS=1"}, 0, U, ""},
      {{"-h"}, {"OZARN_THREADS= 16 "}, 0, U, ""},
      {{"-h"}, {"OZARN_THREADS=0"}, 1, "", "ozarn: bad OZARN_THREADS '0' (want a positive integer)\n"},
      {{"-h"}, {"OZARN_THREADS="}, 1, "", "ozarn: bad OZARN_THREADS '' (want a positive integer)\n"},
      {{"-h"}, {"OZARN_THREADS=-2"}, 1, "", "ozarn: bad OZARN_THREADS '-2' (want a positive integer)\n"},
      {{"-h"}, {"OZARN_THREADS=4x"}, 1, "", "ozarn: bad OZARN_THREADS '4x' (want a positive integer)\n"},
      {{"-h"}, {"OZARN_THREADS=99999"}, 1, "", "ozarn: bad OZARN_THREADS '99999' (want a positive integer)\n"},
      // Read with the other variables, before the arguments.
      {{"-e", "9"}, {"OZARN_THREADS=many"}, 1, "", "ozarn: bad OZARN_THREADS 'many' (want a positive integer)\n"},
  });
}

// Covers which setting wins when the environment and the flags disagree about the GPU, and what is
// printed when the chosen GPU is not there. Like the --gpu-list rows above, it expects a program
// that finds no CUDA device.
TEST(CommandLine, GpuEnvironmentAndSettlement) {
  // A device chosen by number gets this warning, which names the device, instead of the general
  // one below.
  const std::string device0 =
      "ozarn: warning: CUDA device 0 not available (0 device(s) present); falling back to CPU\n";
  const std::string no_device = "ozarn: warning: --gpu requested but no CUDA device available; falling back to CPU\n";
  // The rows without a mode end with status 1 because of the missing mode and not because of the
  // warning, which is printed first. Choosing a device asks for the GPU, so OZARN_GPU_DEVICE=0
  // warns even beside OZARN_GPU=cpu, and --gpu-device 7 overrides that variable too. The --cpu
  // flag beats an earlier --gpu and a device from the environment. An empty OZARN_GPU_DEVICE
  // counts as unset, unlike an empty OZARN_GPU. --gpu-list answers before settlement, so it prints
  // no warning.
  run_cases({
      {{"-h"}, {"OZARN_GPU="}, 1, "", "ozarn: bad OZARN_GPU '' (want auto|gpu|cpu)\n"},
      {{"-h"}, {"OZARN_GPU=GPU"}, 1, "", "ozarn: bad OZARN_GPU 'GPU' (want auto|gpu|cpu)\n"},
      {{"-h"}, {"OZARN_GPU=auto", "OZARN_GPU_DEVICE="}, 0, U, ""},
      {{"-h"}, {"OZARN_GPU_DEVICE=1025"}, 1, "", "ozarn: bad OZARN_GPU_DEVICE '1025'\n"},
      {{"-h"}, {"OZARN_GPU_DEVICE=x"}, 1, "", "ozarn: bad OZARN_GPU_DEVICE 'x'\n"},
      {{"-h"}, {"OZARN_GPU_DEVICE=-1"}, 1, "", "ozarn: bad OZARN_GPU_DEVICE '-1'\n"},
      // The environment is read before the arguments.
      {{"-e", "9"}, {"OZARN_GPU=bad"}, 1, "", "ozarn: bad OZARN_GPU 'bad' (want auto|gpu|cpu)\n"},
      // Settlement happens after the scan, before the mode check, and never stops the run.
      {{}, {"OZARN_GPU=gpu"}, 1, "", no_device + U},
      {{}, {"OZARN_GPU=force"}, 1, "", no_device + U},
      {{}, {"OZARN_GPU=1"}, 1, "", no_device + U},
      {{"--gpu"}, {}, 1, "", no_device + U},
      {{"--gpu", "--cpu"}, {}, 1, "", U},
      {{}, {"OZARN_GPU=cpu"}, 1, "", U},
      {{}, {"OZARN_GPU=0"}, 1, "", U},
      {{}, {"OZARN_GPU_DEVICE=0"}, 1, "", device0 + U},
      {{}, {"OZARN_GPU=cpu", "OZARN_GPU_DEVICE=0"}, 1, "", device0 + U},
      {{"--cpu"}, {"OZARN_GPU_DEVICE=0"}, 1, "", U},
      {{"--gpu-device", "7"}, {"OZARN_GPU=cpu"}, 1, "",
       "ozarn: warning: CUDA device 7 not available (0 device(s) present); falling back to CPU\n" + U},
      {{"--gpu-list"}, {"OZARN_GPU=gpu"}, 0, "no CUDA devices (CPU fallback)\n", ""},
  });
}

// None of the files named here exist, as each case runs in an empty folder. Status 1, and not the
// 2 of an I/O error, shows that the number of arguments and the options are checked before any
// path is opened.
TEST(CommandLine, ModeArgumentErrors) {
  // A wrong number of arguments or an unknown option brings the help text along, but a bad value
  // such as -e 9 gives just its own line, even with a complete mode in front of it.
  run_cases({
      {{"-c", "a", "b", "c"}, {}, 1, "", "ozarn: too many arguments\n" + U},
      {{"-a", "x.ozarn"}, {}, 1, "", "ozarn: -a needs an archive and at least one file or directory\n" + U},
      {{"-r", "arc", "out", "extra"}, {}, 1, "", "ozarn: -r needs an archive and an optional output directory\n" + U},
      {{"-c", "in", "out.ozarn", "-e", "9"}, {}, 1, "", "ozarn: BCH level must be 0..7\n"},
      {{"-c", "in", "--bogus"}, {}, 1, "", "ozarn: unknown option --bogus\n" + U},
  });
}

// The program name in messages and help is the last part of argv[0].
TEST(CommandLine, ProgramNameFromArgv0) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  TempDir dir;
  std::string link = dir / "backup-tool";
  // The link gives the same executable another last path part, so any difference in the output can
  // only come from argv[0].
  ASSERT_EQ(symlink(ozarn_test::ozarn_binary().c_str(), link.c_str()), 0);
  RunResult r = ozarn_test::run_program(link, {"-h"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage("backup-tool"));
  // The ratio lines spell out ozarn in the help text itself, so they must keep that name, while
  // the line checked below them takes the name of the link.
  EXPECT_NE(r.out.find("  ozarn ratio scan .            rank archives here by ratio\n"), std::string::npos);
  EXPECT_NE(r.out.find("'ozarn ratio --help'"), std::string::npos);
  EXPECT_NE(r.out.find("  backup-tool -r backup.ozarn            repair into ./repaired\n"), std::string::npos);
  // Error messages take their prefix from the same name as the help.
  r = ozarn_test::run_program(link, {"-e", "9"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backup-tool: BCH level must be 0..7\n");
}

// The other tests compare the program with the copy of the help in this file, so they cannot
// notice a mistake made in both. These counts pin the copy itself, and a change to the help has to
// change them too.
TEST(CommandLine, UsageTextShape) {
  std::string u = usage();
  size_t lines = 0;
  // Counting line ends equals counting lines only because the text ends with one, which is checked
  // below.
  for (char c : u) lines += c == '\n';
  // 113, the thirteen of the recovery record block, three of --total-budget
  // and fourteen of the exclude, file-list and pipe options
  EXPECT_EQ(lines, 143u);
  EXPECT_EQ(u.back(), '\n');
  // The dash is spelled out as its three UTF-8 bytes, so this fails if the text was saved in
  // another encoding or the dash became a plain hyphen.
  EXPECT_NE(u.find("entry, from the headers only \xE2\x80\x94 no data is read,\n"), std::string::npos);
  size_t holes = 0;
  // Counts in the raw text, before usage() fills the places in. The condition moves at to the next
  // marker and the step goes past its two characters. The expected 19 are one in the first line
  // and 18 in the examples.
  for (size_t at = 0; (at = std::string(DOCUMENTED_USAGE).find("%s", at)) != std::string::npos; at += 2) ++holes;
  EXPECT_EQ(holes, 19u);
}

// ---- ratio: the companion hand-over ---------------------------------------

std::string probe() { return OZARN_ARGV_PROBE; }

// Puts a copy of the probe program at path, creating the folders above it. The probe stands in for
// the companion and prints how it was started, in the form probe_output builds. An existing file
// is replaced, and execute permission is set explicitly because the search passes over files
// without it.
void install_probe(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(probe(), path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
}

// The text a probe prints when it is started from the file exe with the arguments argv and with
// OZARN_BIN set to bin. The file and argv[0] are separate on purpose: a companion run from /x/pg
// with {"ozarn-packgauge", "bench"} gives the lines exe=/x/pg, argv[0]=ozarn-packgauge,
// argv[1]=bench and then OZARN_BIN.
std::string probe_output(const std::string& exe, const Args& argv, const std::string& bin) {
  std::string s = "exe=" + exe + "\n";
  for (size_t i = 0; i < argv.size(); ++i) s += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
  return s + "OZARN_BIN=" + bin + "\n";
}

// OZARN_BIN as the companion sees it: the real path of the running ozarn.
std::string real_path(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The same message covers an empty search and a chosen program that does not start, so the tests
// tell the two apart by what was installed and not by the text.
const std::string NOT_FOUND =
    "ozarn: cannot run ozarn-packgauge (not found beside ozarn, in its tools folder, or on PATH; set "
    "OZARN_PACKGAUGE)\n";

TEST(Companion, HandsOverArgumentsAndStatus) {
  SKIP_ON_WINDOWS("a stand-in companion found by its name without .exe");
  TempDir dir;
  // The file is deliberately not called ozarn-packgauge, so the expected argv[0] shows that the
  // name comes from ozarn and not from the file it runs.
  std::string fake = dir / "pg";
  install_probe(fake);
  std::string bin = real_path(ozarn_test::ozarn_binary());
  // args is what ozarn is given and want is what the companion must receive: the word ratio is
  // replaced by the companion's name, and all that follows is passed on unchanged, the empty
  // argument included.
  struct {
    Args args;
    Args want;
  } cases[] = {
      {{"ratio", "bench", "docs/"}, {"ozarn-packgauge", "bench", "docs/"}},
      {{"ratio"}, {"ozarn-packgauge"}},
      // Nothing after "ratio" is looked at by this program.
      {{"ratio", "-e", "9", "--", "-h", ""}, {"ozarn-packgauge", "-e", "9", "--", "-h", ""}},
  };
  for (const auto& c : cases) {
    // Each setting proves one point. PROBE_STATUS=7 asks for a status outside ozarn's own 0 to 3,
    // so seeing 7 means it was passed through. OZARN_BIN=preset has to be overwritten with the
    // real path. OZARN_GPU=bogus would stop any other command, so a normal run here means that
    // ratio is handed over before that variable is read.
    RunResult r = ozarn_test::run_ozarn(c.args, dir.path(), "",
                                        {"OZARN_PACKGAUGE=" + fake, "PROBE_STATUS=7", "OZARN_BIN=preset",
                                         "OZARN_GPU=bogus"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, probe_output(fake, c.want, bin));
    EXPECT_EQ(r.err, "");
  }
}

// A copy of the program in dir (its executable file there, not a link to
// the build, whose companion would be found beside it).
std::string install_ozarn(const std::string& dir) {
  // Creates dir if needed and returns the real path of the copy, because OZARN_BIN is expected to
  // have links resolved and the scratch folder may itself be reached through one. The copy does
  // not replace an existing file but throws, so this can be called once for each folder.
  std::filesystem::create_directories(dir);
  std::string self = dir + "/ozarn";
  std::filesystem::copy_file(ozarn_test::ozarn_binary(), self);
  return real_path(self);
}

// Beside argv[0] and in its tools/ folder, beside the executable file (a
// link's target) and in its tools/ folder, then the PATH; a candidate
// without execute permission is passed over.  Programs planted in the
// current directory are never run.
TEST(Companion, SearchOrder) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  TempDir dir;
  // Four separate folders, so that every place the search looks in, and the current directory
  // where it must not look, can be told apart by the path that the probe reports.
  std::string bin_dir = dir / "opt/bin", link_dir = dir / "link", cwd = dir / "work", path_dir = dir / "path";
  std::filesystem::create_directories(link_dir);
  std::filesystem::create_directories(cwd);
  std::string exe = install_ozarn(bin_dir);
  std::string self = link_dir + "/ozarn";
  ASSERT_EQ(symlink(exe.c_str(), self.c_str()), 0);
  // Listed in the order the program must try them, since the loop below relies on order[i] being
  // the next choice once all those before it are ruled out.
  std::vector<std::string> order = {link_dir + "/ozarn-packgauge", link_dir + "/tools/ozarn-packgauge",
                                    bin_dir + "/ozarn-packgauge", bin_dir + "/tools/ozarn-packgauge",
                                    path_dir + "/ozarn-packgauge"};
  for (const auto& p : order) install_probe(p);
  // These two stay executable through the whole test, so a search that looked in the current
  // directory would find them at the latest in the final run.
  install_probe(cwd + "/tools/ozarn-packgauge");
  install_probe(cwd + "/ozarn-packgauge");
  // A non-executable file ahead of everything is skipped.
  install_probe(bin_dir + "/tools/x");
  // OZARN_PACKGAUGE names a file that does not exist, and the search still goes on to the usual
  // places. That differs from a file which is there but cannot start, as
  // ChosenProgramThatFailsStopsTheSearch shows. PATH holds only the test's own folder, so an
  // installed companion cannot be picked up.
  std::vector<std::string> env = {"PATH=" + path_dir, "OZARN_PACKGAUGE=" + dir.path() + "/missing", "OZARN_BIN"};
  // Every round runs the first candidate left and then takes away its execute permission. Round 0
  // finds the one beside the link, round 1 the one in tools/ beside the link, and so on to the
  // PATH in round 4.
  for (size_t i = 0; i < order.size(); ++i) {
    RunResult r = ozarn_test::run_program(self, {"ratio", "scan", "."}, cwd, "", env);
    EXPECT_EQ(r.status, 0) << i;
    // OZARN_BIN is the target of the link in each round, even when the companion was found beside
    // the link.
    EXPECT_EQ(r.out, probe_output(order[i], {"ozarn-packgauge", "scan", "."}, exe)) << i;
    ::chmod(order[i].c_str(), 0644);  // present but not executable: the next one is tried
  }
  // All five candidates are still there but none is executable, so this must fail with status 2
  // while the two in the current directory could still be run.
  RunResult r = ozarn_test::run_program(self, {"ratio"}, cwd, "", env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, NOT_FOUND);
}

// Called by bare name through the PATH: the companion beside the executable
// file, and OZARN_BIN is that file, never a name joined with the current
// directory, where an extracted archive may have left an ozarn-packgauge,
// a tools/ozarn-packgauge and an ozarn of its own.
TEST(Companion, BareNameNeverRunsFromTheCurrentDirectory) {
  SKIP_ON_WINDOWS("a stand-in companion run through sh");
  TempDir dir;
  std::string bin_dir = dir / "bin", cwd = dir / "work";
  std::string exe = install_ozarn(bin_dir);
  std::filesystem::create_directories(cwd);
  install_probe(bin_dir + "/ozarn-packgauge");
  // Besides two companions, a program named ozarn is planted, so a search that joined the bare
  // name with the current directory would take it for the running program.
  for (const char* planted : {"/tools/ozarn-packgauge", "/ozarn-packgauge", "/ozarn"}) install_probe(cwd + planted);
  // Only the folder of the installed copy is on the PATH, so the name ozarn resolves to that copy,
  // and no companion from outside the test can be found.
  Args env = {"PATH=" + bin_dir, "OZARN_PACKGAUGE", "OZARN_BIN"};
  RunResult r = ozarn_test::run_program("ozarn", {"ratio", "x"}, cwd, "", env);
  EXPECT_EQ(r.status, 0);
  // The output proves both halves at once: the exe line names the companion in the installation
  // folder, and OZARN_BIN is the installed file and not the one planted under the same name.
  EXPECT_EQ(r.out, probe_output(bin_dir + "/ozarn-packgauge", {"ozarn-packgauge", "x"}, exe));
  ::chmod((bin_dir + "/ozarn-packgauge").c_str(), 0644);
  // With the one proper companion made non-executable, the planted ones are all that could run,
  // and the program must still report that it found none.
  r = ozarn_test::run_program("ozarn", {"ratio", "x"}, cwd, "", env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, NOT_FOUND);
}

// An OZARN_PACKGAUGE program that cannot start ends the run; nothing else is tried.
TEST(Companion, ChosenProgramThatFailsStopsTheSearch) {
  TempDir dir;
  std::string bad = dir / "broken";
  // The file is present and executable, so it passes a check of its permissions, but its
  // interpreter does not exist, so starting it fails. This reaches the failure after the choice
  // was made and not during the search.
  ozarn_test::write_file(bad, std::string("#!/nonexistent/interpreter\n"));
  ::chmod(bad.c_str(), 0755);
  // Working companions are put in the current directory and its tools folder, so that a program
  // that went on searching there after the failure would show it by the probe's output.
  install_probe(dir / "tools/ozarn-packgauge");
  install_probe(dir / "ozarn-packgauge");
  RunResult r = ozarn_test::run_ozarn({"ratio", "bench"}, dir.path(), "", {"OZARN_PACKGAUGE=" + bad});
  EXPECT_EQ(r.status, 2);
  // An empty standard output shows that no probe was started, as a probe would have printed its
  // path and arguments.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, NOT_FOUND);
}

}  // namespace
