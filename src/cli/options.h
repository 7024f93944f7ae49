// The option scan: every argument, left to right, into one CliOptions record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bch/catalogue.h"
#include "ops/create.h"
#include "ops/select.h"

namespace ozarn {

enum Mode : int {
  MODE_NONE = 0,
  MODE_CREATE = 1,
  MODE_EXTRACT = 2,
  MODE_LIST = 3,
  MODE_TEST = 4,
  MODE_APPEND = 5,
  MODE_INSPECT = 6,
  MODE_TREE = 7,
  MODE_REPAIR = 8,
  MODE_PROTECT = 9,
  MODE_HEAL = 10,
};

struct CliOptions {
  int mode = MODE_NONE;
  std::vector<std::string> positional;
  int compression_level = 6;  // 0..9
  int bch_level = 4;          // 0..7
  const BchCode* pinned = nullptr;
  OverwriteMode overwrite = OverwriteMode::ask;
  DateFilter dates;
  int gpu_mode = 0;     // GpuMode
  int gpu_device = -1;  // -1: none
  std::string repair_output = "./repaired";
  int repair_level = 3;
  double time_budget = 120;
  double total_budget = 0;  // seconds for the whole repair; 0: no bound
  std::string repair_entry;
  bool has_repair_entry = false;
  bool verbose = false;
  int recovery_percent = 0;  // 0: not asked for; else 1..100
  std::vector<std::string> exclude_files;  // --exclude-from, read at dispatch
  std::string files_from;                  // --files-from; "-" standard input
  bool has_files_from = false;
  bool null_separated = false;             // --null: the list is NUL-separated
  bool recursive = true;                   // --no-recursion turns it off
};

// Reads OZARN_GPU and OZARN_GPU_DEVICE into opts.  0, or 1 after the message.
int read_gpu_environment(CliOptions& opts);

// What the scan decided: go on to dispatch, or end the run with a status
// (help and --gpu-list 0, an option error 1; the message is printed).
struct ScanResult {
  bool finished = false;
  int status = 0;
};
ScanResult scan_arguments(int argc, char** argv, CliOptions& opts);

// The conversions of the option values.
// Leading blanks, a sign, then digits up to the first other character; no
// digits is 0.  Saturates far outside int range so range checks still fail.
long long lenient_integer(const char* text);
// True when the text holds a digit after its leading blanks and sign, so
// that lenient_integer has read a number rather than nothing ("x" is no 0).
bool starts_with_integer(const char* text);
// Leading blanks and sign allowed, and every character must be used.
bool strict_integer(const char* text, long long* out);
// The leading decimal floating-point number of the text, else 0.
double lenient_decimal(const char* text);
// poly= value: "0x"/"0X" + hex; else hex when it holds a letter a-f/A-F,
// else decimal; at most 65535 and a known id.  nullptr when rejected.
const BchCode* parse_pinned_code(const char* value);

}  // namespace ozarn
