// The option scan and the GPU environment on arbitrary argument vectors:
// the input is split at zero bytes into OZARN_GPU, OZARN_GPU_DEVICE and the
// arguments.  Only the scan runs (it touches no file; help and --gpu-list
// print to the silenced streams); what it accepts must lie in range.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"

using namespace ozarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size && parts.size() <= 256; ++i) {
    if (data[i] == 0)
      parts.emplace_back();
    else
      parts.back() += static_cast<char>(data[i]);
  }
  if (parts.size() < 3) return 0;

  // "-" leaves a variable unset, anything else sets it (the empty text too).
  auto set = [](const char* name, const std::string& v) {
    if (v == "-")
      unsetenv(name);
    else
      setenv(name, v.c_str(), 1);
  };
  set("OZARN_GPU", parts[0]);
  set("OZARN_GPU_DEVICE", parts[1]);

  CliOptions opts;
  if (read_gpu_environment(opts) != 0) return 0;
  FUZZ_CHECK(opts.gpu_mode >= 0 && opts.gpu_mode <= 2);
  FUZZ_CHECK(opts.gpu_device >= -1 && opts.gpu_device <= 1024);

  std::vector<std::string> args(parts.begin() + 1, parts.end());
  args[0] = "ozarn";
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ScanResult r = scan_arguments(static_cast<int>(args.size()), argv.data(), opts);
  if (r.finished) {
    FUZZ_CHECK(r.status == 0 || r.status == 1);
    return 0;
  }
  FUZZ_CHECK(opts.mode >= MODE_NONE && opts.mode <= MODE_HEAL);
  FUZZ_CHECK(opts.recovery_percent >= 0 && opts.recovery_percent <= 100);
  FUZZ_CHECK(opts.compression_level >= 0 && opts.compression_level <= 9);
  FUZZ_CHECK(opts.bch_level >= 0 && opts.bch_level <= 7);
  FUZZ_CHECK(opts.repair_level >= 0 && opts.repair_level <= 3);
  FUZZ_CHECK(opts.time_budget > 0 && !std::isnan(opts.time_budget));
  FUZZ_CHECK(opts.gpu_device >= -1 && opts.gpu_device <= 1024);
  FUZZ_CHECK(opts.dates.start >= -1 && opts.dates.end >= -1);
  FUZZ_CHECK(opts.dates.year == 0 || (opts.dates.year >= 1970 && opts.dates.year <= 9999));
  FUZZ_CHECK(!opts.pinned || (opts.pinned->id >= 1 && opts.pinned->id <= BCH_CODE_COUNT));
  FUZZ_CHECK(opts.positional.size() < args.size());
  return 0;
}
