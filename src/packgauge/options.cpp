/*
 * Turns the command line into a GaugeOptions. The first argument must be a mode or a request for
 * help; after it, options and paths may be mixed. parse_options checks each value as it meets it,
 * against the peer table for tools and parse_level for levels, and then applies the rules on paths
 * that depend on the mode. A negative result means that the mode should run; 0 and 1 are exit
 * statuses, for help printed and for a usage error.
 */
#include "packgauge/options.h"

#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "packgauge/messages.h"
#include "packgauge/peers.h"

namespace ozarn::gauge {

namespace {

// Each %s is replaced by the program name. The text does not pass through printf, so other percent
// signs print as they are.
constexpr char USAGE[] = R"USAGE(Usage: %s MODE [options] [PATH...]
Compression-ratio analysis for ozarn archives and their peers (also run as
'ozarn ratio MODE ...').

Modes:
  tools                 the compressors known: found or not, path, version
  list ARCHIVE...       per entry of an ozarn archive, from the headers alone:
                        sizes, ratio, level, BCH code (id, m, t), parity; totals
  scan [PATH...]        walk the paths (default .; no symbolic links followed),
                        recognise archives by content (ozarn, zip, gzip, xz,
                        lzip, zstd, bzip2) and rank them by ratio, best first
  bench PATH...         compress the inputs with ozarn and every peer found
                        across levels; size, ratio, times, MB/s, peak memory,
                        round-trip check; sorted by size
  bch PATH...           archive the inputs with ozarn -e 0 .. -e 7: parity
                        bytes and share per level, codes used, encode time

Options:
  --json                one JSON document instead of the table (every mode)
  --tools LIST          bench: comma-separated tools (default: all found)
  --levels LIST         bench: comma-separated levels for every tool (default:
                        a few per tool from fast to best)
  --svg FILE            bench: also draw ratio against compression speed
  -h, --help            this help

Ratios are original bytes / stored bytes (higher is better).

Examples:
  %s tools
  %s list backup.ozarn
  %s scan ~/backups
  %s bench --tools ozarn,xz,zstd --svg chart.svg docs/
  %s bch docs/

Exit codes: 0 ok, 1 usage, 2 I/O error or a needed tool missing,
3 a damaged archive met.
)USAGE";

struct ModeName {
  const char* name;
  Mode mode;
};
constexpr ModeName MODES[] = {{"tools", Mode::tools}, {"list", Mode::list}, {"scan", Mode::scan},
                              {"bench", Mode::bench}, {"bch", Mode::bch}};

const char* mode_name(Mode m) {
  for (const auto& n : MODES)
    if (n.mode == m) return n.name;
  return "help";
}

std::vector<std::string> split_commas(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      // Empty items are kept, so "1,,9" gives three items and parse_level can refuse the middle
      // one.
      out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return out;
}

bool parse_level(const std::string& s, int* out) {
  // Two digits at most, so v cannot overflow: "07" gives 7, while "007" and "23" are refused. *out
  // is written only on success.
  if (s.empty() || s.size() > 2) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 22) return false;
  *out = v;
  return true;
}

int usage_error() {
  print_gauge_usage(err_stream());
  return 1;
}

}  // namespace

void print_gauge_usage(FILE* stream) {
  const char* name = program_name();
  const char* p = USAGE;
  // Writes the text up to each hole, then the name, then goes on behind the two characters of
  // "%s".
  while (const char* hole = std::strstr(p, "%s")) {
    std::fwrite(p, 1, static_cast<size_t>(hole - p), stream);
    std::fputs(name, stream);
    p = hole + 2;
  }
  std::fputs(p, stream);
}

int parse_options(int argc, char** argv, GaugeOptions& out) {
  if (argc < 2) {
    report(MSG_NO_MODE);
    return usage_error();
  }
  const char* first = argv[1];
  if (std::strcmp(first, "-h") == 0 || std::strcmp(first, "--help") == 0 || std::strcmp(first, "help") == 0) {
    print_gauge_usage(out_stream());
    return 0;
  }
  bool known = false;
  for (const auto& m : MODES)
    if (std::strcmp(first, m.name) == 0) {
      out.mode = m.mode;
      known = true;
    }
  if (!known) {
    report(first[0] == '-' ? MSG_UNKNOWN_OPTION : MSG_UNKNOWN_MODE, first, "ozarn-packgauge");
    return usage_error();
  }
  const bool bench = out.mode == Mode::bench;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      // Everything after "--" is a path, even when it begins with a dash.
      for (++i; i < argc; ++i) out.paths.emplace_back(argv[i]);
      break;
    }
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      print_gauge_usage(out_stream());
      return 0;
    }
    if (std::strcmp(arg, "--json") == 0) {
      out.json = true;
      continue;
    }
    // --name VALUE or --name=VALUE, bench only.
    const char* value = nullptr;
    std::string opt;
    for (const char* name : {"--tools", "--levels", "--svg"}) {
      size_t n = std::strlen(name);
      // The character after the name must end the argument or be '=', so "--levels5" does not
      // match. "--svg=a.svg" and "--svg a.svg" both give the value a.svg; the second form also
      // uses up the next argument.
      if (std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=')) {
        opt = name;
        if (arg[n] == '=') {
          value = arg + n + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          report(MSG_OPTION_VALUE, name);
          return usage_error();
        }
      }
    }
    // Whenever opt is set, value is too, so it can be read without a null check. In other modes a
    // bench option falls through to the unknown-option error below.
    if (!opt.empty() && bench) {
      if (opt == "--svg") {
        if (!*value) {
          report(MSG_OPTION_VALUE, "--svg");
          return usage_error();
        }
        out.svg = value;
      } else if (opt == "--tools") {
        // A repeated option replaces the earlier list: --tools xz --tools zstd leaves zstd alone.
        out.tools.clear();
        for (const auto& t : split_commas(value)) {
          if (!peer_by_name(t)) {
            report(MSG_BAD_TOOL, t.c_str(), peer_names().c_str());
            return usage_error();
          }
          out.tools.push_back(t);
        }
      } else {
        out.levels.clear();
        for (const auto& l : split_commas(value)) {
          int level = 0;
          if (!parse_level(l, &level)) {
            report(MSG_BAD_LEVEL, l.c_str());
            return usage_error();
          }
          out.levels.push_back(level);
        }
      }
      continue;
    }
    // A lone "-" counts as a path. For a bench option the message names it without its value.
    if (!opt.empty() || (arg[0] == '-' && arg[1] != '\0')) {
      report(MSG_UNKNOWN_OPTION, opt.empty() ? arg : opt.c_str(), mode_name(out.mode));
      return usage_error();
    }
    out.paths.emplace_back(arg);
  }
  // tools takes no paths, so the first one is reported as an unknown option.
  if (out.mode == Mode::tools && !out.paths.empty()) {
    report(MSG_UNKNOWN_OPTION, out.paths.front().c_str(), "tools");
    return usage_error();
  }
  if ((out.mode == Mode::list || bench || out.mode == Mode::bch) && out.paths.empty()) {
    report(MSG_NEED_PATHS, mode_name(out.mode));
    return usage_error();
  }
  // scan is the one mode that has a default path.
  if (out.mode == Mode::scan && out.paths.empty()) out.paths.emplace_back(".");
  return -1;
}

}  // namespace ozarn::gauge
