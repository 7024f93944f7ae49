// The option scan.  Each argument is tried against the rows below in order
// and the first that fits acts; values are checked as soon as they are met,
// so an error in an earlier option wins over anything after it (also -h).
#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "bch/gpu.h"
#include "cli/cli_messages.h"
#include "cli/usage.h"
#include "common/diag.h"
#include "common/workers.h"

namespace ozarn {

// Stops at the first character that does not fit, so "3abc" reads as 3. Since text without digits
// also gives 0, a valid level, callers ask starts_with_integer() as well.
long long lenient_integer(const char* text) {
  return std::strtoll(text, nullptr, 10);  // no digits gives 0; overflow saturates
}

// Walks the same prefix that strtoll skips: " +3" is true, "-x" and an empty text are false.
bool starts_with_integer(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  return std::isdigit(static_cast<unsigned char>(*p)) != 0;
}

// *out is written only on success, so a caller's preset value survives a rejected text.
bool strict_integer(const char* text, long long* out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  // The three tests catch text without a number ("abc"), trailing characters ("12x") and a value
  // that saturated.
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

// Copies the accepted prefix into num and lets strtod convert only that: "1.5e3x" becomes "1.5e3"
// and gives 1500, while "0x10" stops after "0".
double lenient_decimal(const char* text) {
  // Take only [blanks][sign]digits[.digits][e[sign]digits], so that "inf",
  // "nan" and hexadecimal forms count as no number.
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::string num;
  if (*p == '+' || *p == '-') num += *p++;
  size_t digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) num += *p++, ++digits;
  if (*p == '.') {
    num += *p++;
    while (std::isdigit(static_cast<unsigned char>(*p))) num += *p++, ++digits;
  }
  // Digits on either side of the point count, so ".5" and "5." pass, but "." and "-" end here.
  if (digits == 0) return 0;
  if (*p == 'e' || *p == 'E') {
    // q looks ahead because the exponent belongs to the number only when a digit follows: "2e+x"
    // stays 2.
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (std::isdigit(static_cast<unsigned char>(*q))) {
      num.append(p, static_cast<size_t>(q - p));
      while (std::isdigit(static_cast<unsigned char>(*q))) num += *q++;
    }
  }
  return std::strtod(num.c_str(), nullptr);
}

// Settles the base first, then converts. "58" is decimal 58, "3a" is hexadecimal and also 58, and
// "0x58" is 88.
const BchCode* parse_pinned_code(const char* value) {
  std::string_view v(value);
  if (v.empty()) return nullptr;
  bool hex = false;
  if (v.starts_with("0x") || v.starts_with("0X")) {
    v.remove_prefix(2);
    // A bare "0x" would otherwise skip the digit loop and look up id 0.
    if (v.empty()) return nullptr;
    hex = true;
  } else {
    // One letter anywhere makes the whole value hexadecimal, the digits before it included: "10a"
    // is 266.
    for (char c : v)
      if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) hex = true;
  }
  uint32_t id = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return nullptr;
    id = id * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Checked after every digit, so id is at most 65535 before the next multiplication and cannot
    // wrap round to a valid id on a long text.
    if (id > 65535) return nullptr;
  }
  return bch_code_by_id(id);
}

// The scan overwrites the same fields, so this has to run before scan_arguments() for the options
// to win over the environment. The first bad variable ends it, with the settings already read left
// in opts.
int read_gpu_environment(CliOptions& opts) {
  if (const char* g = std::getenv("OZARN_GPU")) {
    std::string_view v(g);
    if (v == "gpu" || v == "force" || v == "1")
      opts.gpu_mode = GPU_MODE_GPU;
    else if (v == "cpu" || v == "0")
      opts.gpu_mode = GPU_MODE_CPU;
    else if (v == "auto")
      opts.gpu_mode = GPU_MODE_AUTO;
    else {
      report(MSG_BAD_OZARN_GPU, g);
      return 1;
    }
  }
  // An empty device variable counts as unset, whereas an empty OZARN_GPU matches no word above and
  // is an error.
  if (const char* d = std::getenv("OZARN_GPU_DEVICE"); d && *d) {
    long long index = 0;
    if (!strict_integer(d, &index) || index < 0 || index > 1024) {
      report(MSG_BAD_OZARN_GPU_DEVICE, d);
      return 1;
    }
    opts.gpu_device = static_cast<int>(index);
    // Naming a device asks for the GPU, but only auto is raised: with OZARN_GPU=cpu the mode stays
    // cpu and the device is merely noted.
    if (opts.gpu_mode == GPU_MODE_AUTO) opts.gpu_mode = GPU_MODE_GPU;
  }
  // The count goes to set_worker_count() and not into opts.
  if (const char* w = std::getenv("OZARN_THREADS")) {
    unsigned n = 0;
    if (!parse_worker_count(w, &n)) {
      report(MSG_BAD_OZARN_THREADS, w);
      return 1;
    }
    set_worker_count(n);
  }
  return 0;
}

namespace {

bool is_any(const char* arg, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (std::strcmp(arg, n) == 0) return true;
  return false;
}

// An option with a value: one of `names` followed by the next argument
// (whatever it looks like), or one of `attached` ("--level=") with the value
// in the same argument.
enum class Value { absent, taken, missing };

// The separate form moves i onto the value, so that the caller's loop does not read it as an
// option; the attached form leaves i alone. "--level=" counts as taken with an empty value, which
// the caller has to judge.
Value option_value(const char* arg, std::initializer_list<const char*> names, std::initializer_list<const char*> attached,
                   int& i, int argc, char** argv, const char** value) {
  if (is_any(arg, names)) {
    if (i + 1 >= argc) return Value::missing;
    *value = argv[++i];
    return Value::taken;
  }
  for (const char* prefix : attached) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) == 0) {
      *value = arg + n;
      return Value::taken;
    }
  }
  return Value::absent;
}

// Both forms are compared as whole strings, so "-t" does not catch "-tr". A mode without a short
// form repeats its long one.
struct ModeFlag {
  const char* short_form;
  const char* long_form;
  int mode;
};
constexpr ModeFlag MODE_FLAGS[] = {
    {"-c", "--compress", MODE_CREATE}, {"-a", "--append", MODE_APPEND}, {"-d", "--decompress", MODE_EXTRACT},
    {"-l", "--list", MODE_LIST},       {"-t", "--test", MODE_TEST},     {"-i", "--inspect", MODE_INSPECT},
    {"-tr", "--tree", MODE_TREE},      {"-r", "--repair", MODE_REPAIR},
    {"--protect", "--protect", MODE_PROTECT}, {"--heal", "--heal", MODE_HEAL},
};

// Sets finished even for status 0, which is how help ends the run without being an error.
ScanResult finish(int status) { return {true, status}; }

ScanResult fail_with(const char* fmt) {
  report(fmt);
  return finish(1);
}

ScanResult fail_with(const char* fmt, const char* value) {
  report(fmt, value);
  return finish(1);
}

// fail_with() whose template is checked against its arguments.
#define fail(...) (OZARN_CHECK_REPORT(__VA_ARGS__), fail_with(__VA_ARGS__))

// Both ends are included. Comparing as long long, before any cast to int, keeps huge values from
// being cut down into the range.
bool in_range(long long v, long long lo, long long hi) { return v >= lo && v <= hi; }

// Having no device is a normal answer with status 0, and a device that cannot be queried gets its
// own line without ending the list.
ScanResult list_gpu_devices() {
  int n = gpu_device_count();
  if (n < 1) {
    say(MSG_GPU_LIST_NONE);
    return finish(0);
  }
  for (int i = 0; i < n; ++i) {
    char name[128] = {};
    int major = 0, minor = 0;
    uint64_t memory = 0;
    if (gpu_device_info(i, name, sizeof name, &major, &minor, &memory) == 0) {
      // Ends the name within the array, whatever was written there.
      name[sizeof name - 1] = '\0';
      // The shift divides by 1048576, so 8589934592 is shown as 8192.
      say(MSG_GPU_LIST_DEVICE, i, name, major, minor, static_cast<size_t>(memory >> 20));
    } else {
      say(MSG_GPU_LIST_UNAVAILABLE, i);
    }
  }
  return finish(0);
}

}  // namespace

// Fills o as it goes, so after an error it holds the options met before it. A repeated
// single-valued option keeps its last value, while excludes, exclude files and positionals add up.
// Whether a mode was given, or enough positionals, is not checked here.
ScanResult scan_arguments(int argc, char** argv, CliOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = nullptr;
    Value v;

    // Everything after "--" is positional, even "-x" or "poly=1"; the break then leads to the
    // normal return.
    if (std::strcmp(arg, "--") == 0) {
      for (++i; i < argc; ++i) o.positional.emplace_back(argv[i]);
      break;
    }
    if (is_any(arg, {"-h", "--help"})) {
      print_usage(out_stream());
      return finish(0);
    }
    // A continue inside the row loop would only go on to the next row, so the match is carried out
    // in a flag.
    bool was_mode = false;
    for (const auto& m : MODE_FLAGS)
      if (is_any(arg, {m.short_form, m.long_form})) {
        o.mode = m.mode;
        was_mode = true;
      }
    if (was_mode) continue;

    if ((v = option_value(arg, {"-o", "--output"}, {}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing) return fail(MSG_O_MISSING);
      o.repair_output = value;
      continue;
    }
    if (is_any(arg, {"-v", "--verbose"})) {
      o.verbose = true;
      continue;
    }
    if ((v = option_value(arg, {"--level"}, {"--level="}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing) return fail(MSG_LEVEL_MISSING);
      long long n = lenient_integer(value);
      // Without starts_with_integer(), "--level x" would pass as level 0.
      if (!starts_with_integer(value) || !in_range(n, 0, 3)) return fail(MSG_LEVEL_RANGE);
      o.repair_level = static_cast<int>(n);
      continue;
    }
    // Seconds, > 0: the search of each entry, and of the whole repair.
    const bool per_entry = (v = option_value(arg, {"--time-budget"}, {"--time-budget="}, i, argc, argv, &value)) !=
                           Value::absent;
    // When the first name matched, the second option_value() call is skipped, which keeps v and i
    // as the first call left them.
    if (per_entry ||
        (v = option_value(arg, {"--total-budget"}, {"--total-budget="}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing) return per_entry ? fail(MSG_BUDGET_MISSING) : fail(MSG_TOTAL_BUDGET_MISSING);
      double s = lenient_decimal(value);
      // Text without a number reads as 0, so this one test refuses it together with zero and
      // negative values.
      if (!(s > 0)) return per_entry ? fail(MSG_BUDGET_RANGE) : fail(MSG_TOTAL_BUDGET_RANGE);
      (per_entry ? o.time_budget : o.total_budget) = s;
      continue;
    }
    if ((v = option_value(arg, {"--recovery"}, {"--recovery="}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing) return fail(MSG_RECOVERY_MISSING);
      long long n = 0;
      // Strict, so "10%" is refused. 0 is refused too, since the record keeps it for "not asked
      // for".
      if (!strict_integer(value, &n) || !in_range(n, 1, 100)) return fail(MSG_RECOVERY_RANGE);
      o.recovery_percent = static_cast<int>(n);
      continue;
    }
    if ((v = option_value(arg, {"--exclude"}, {"--exclude="}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing) return fail(MSG_EXCLUDE_MISSING);
      if (*value == '\0') return fail(MSG_EXCLUDE_EMPTY);
      o.dates.excludes.emplace_back(value);
      continue;
    }
    if ((v = option_value(arg, {"--exclude-from"}, {"--exclude-from="}, i, argc, argv, &value)) != Value::absent) {
      // The order matters: value is still null when the argument is missing, so it may be read
      // only after that test.
      if (v == Value::missing || *value == '\0') return fail(MSG_EXCLUDE_FROM_MISSING);
      o.exclude_files.emplace_back(value);
      continue;
    }
    if ((v = option_value(arg, {"--files-from"}, {"--files-from="}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing || *value == '\0') return fail(MSG_FILES_FROM_MISSING);
      o.files_from = value;
      o.has_files_from = true;
      continue;
    }
    if (std::strcmp(arg, "--null") == 0) {
      o.null_separated = true;
      continue;
    }
    if (std::strcmp(arg, "--no-recursion") == 0) {
      o.recursive = false;
      continue;
    }
    if ((v = option_value(arg, {"--entry"}, {"--entry="}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing) return fail(MSG_ENTRY_MISSING);
      o.repair_entry = value;
      // The flag tells an empty "--entry=" from no --entry at all.
      o.has_repair_entry = true;
      continue;
    }
    if ((v = option_value(arg, {"-datestart", "--datestart"}, {"-datestart=", "--datestart="}, i, argc, argv,
                          &value)) != Value::absent) {
      if (v == Value::missing) return fail(MSG_DATESTART_MISSING);
      // The start bound passes false where -dateend passes true; the two calls must not be
      // swapped.
      if (parse_date(value, false, &o.dates.start) != 0) return fail(MSG_DATESTART_BAD, value);
      continue;
    }
    if ((v = option_value(arg, {"-dateend", "--dateend"}, {"-dateend=", "--dateend="}, i, argc, argv, &value)) !=
        Value::absent) {
      if (v == Value::missing) return fail(MSG_DATEEND_MISSING);
      if (parse_date(value, true, &o.dates.end) != 0) return fail(MSG_DATEEND_BAD, value);
      continue;
    }
    if ((v = option_value(arg, {"-year", "--year"}, {"-year=", "--year="}, i, argc, argv, &value)) !=
        Value::absent) {
      if (v == Value::missing) return fail(MSG_YEAR_MISSING);
      long long y = 0;
      if (!strict_integer(value, &y) || !in_range(y, 1970, 9999)) return fail(MSG_YEAR_BAD, value);
      o.dates.year = static_cast<int>(y);
      continue;
    }
    if (std::strcmp(arg, "--gpu") == 0) {
      o.gpu_mode = GPU_MODE_GPU;
      continue;
    }
    // Also drops a device chosen earlier, by option or environment. The last one wins: "--cpu
    // --gpu-device 1" ends on the GPU.
    if (std::strcmp(arg, "--cpu") == 0) {
      o.gpu_mode = GPU_MODE_CPU;
      o.gpu_device = -1;
      continue;
    }
    // Runs during the scan, so arguments after it are not looked at.
    if (std::strcmp(arg, "--gpu-list") == 0) return list_gpu_devices();
    if ((v = option_value(arg, {"--gpu-device"}, {"--gpu-device="}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing) return fail(MSG_GPU_DEVICE_MISSING);
      long long n = 0;
      if (!strict_integer(value, &n) || !in_range(n, 0, 1024)) return fail(MSG_GPU_DEVICE_BAD, value);
      o.gpu_device = static_cast<int>(n);
      o.gpu_mode = GPU_MODE_GPU;
      continue;
    }
    if (is_any(arg, {"-y", "--force"})) {
      o.overwrite = OverwriteMode::force;
      continue;
    }
    if (is_any(arg, {"-n", "--no-clobber"})) {
      o.overwrite = OverwriteMode::no_clobber;
      continue;
    }
    if (std::strcmp(arg, "--ask") == 0) {
      o.overwrite = OverwriteMode::ask;
      continue;
    }
    // Exactly one digit: "-10" falls through to the unknown option error. For a lone "-" the test
    // of arg[1] fails before arg[2] is read.
    if (arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9' && arg[2] == '\0') {
      o.compression_level = arg[1] - '0';
      continue;
    }
    if ((v = option_value(arg, {"-e", "--rs", "--ecc"}, {}, i, argc, argv, &value)) != Value::absent) {
      if (v == Value::missing) return fail(MSG_E_MISSING);
      long long n = lenient_integer(value);
      if (!starts_with_integer(value) || !in_range(n, 0, 7)) return fail(MSG_BCH_LEVEL_RANGE);
      o.bch_level = static_cast<int>(n);
      continue;
    }
    // Takes any other argument that begins with "-e", so "-exclude" gets the level message and not
    // the unknown option one. A new single-dash option starting with e has to be tested above
    // this.
    if (arg[0] == '-' && arg[1] == 'e' && arg[2] != '\0') {
      long long n = lenient_integer(arg + 2);
      if (!starts_with_integer(arg + 2) || !in_range(n, 0, 7)) return fail(MSG_BCH_LEVEL_RANGE);
      o.bch_level = static_cast<int>(n);
      continue;
    }
    std::string_view a(arg);
    if (a.starts_with("poly=") || a.starts_with("-poly=") || a.starts_with("--poly=")) {
      // strchr cannot return null here, because each accepted prefix ends in '='.
      const char* text = std::strchr(arg, '=') + 1;
      const BchCode* code = parse_pinned_code(text);
      if (!code) return fail(MSG_UNKNOWN_POLY, text);
      o.pinned = code;
      continue;
    }
    // A lone "-" is let through as a positional; the help gives it the meaning of standard input
    // or output.
    if (arg[0] == '-' && arg[1] != '\0') {
      report(MSG_UNKNOWN_OPTION, arg);
      print_usage(err_stream());
      return finish(1);
    }
    o.positional.emplace_back(arg);
  }
  // The default result, not finished and status 0, tells the caller to go on.
  return {};
}

}  // namespace ozarn
