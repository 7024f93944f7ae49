/*
 * Takes the program from arguments to exit status: parse_options either settles the run itself or
 * returns a negative value, and only then does run_mode start the chosen mode.
 */
#include "packgauge/gauge.h"

#include "common/diag.h"
#include "packgauge/archive_list.h"
#include "packgauge/bench.h"
#include "packgauge/bch_levels.h"
#include "packgauge/options.h"
#include "packgauge/output.h"
#include "packgauge/peers.h"
#include "packgauge/process.h"
#include "packgauge/scan.h"

namespace ozarn::gauge {

namespace {

int run_mode(const GaugeOptions& opts) {
  switch (opts.mode) {
    case Mode::tools: return run_tools(opts);
    case Mode::list: return run_list(opts);
    case Mode::scan: return run_scan(opts);
    case Mode::bench: return run_bench(opts);
    case Mode::bch: return run_bch(opts);
    // Not reached from run_packgauge: parse_options prints the help itself and returns 0.
    case Mode::help: break;
  }
  return 1;
}

}  // namespace

int run_packgauge(int argc, char** argv) {
  // Comes before parsing because the usage text prints this name.
  set_program_name(argc > 0 ? argv[0] : "ozarn-packgauge");
  GaugeOptions opts;
  int status = parse_options(argc, argv, opts);
  if (status < 0) status = run_mode(opts);
  return finish_standard_output(status);
}

}  // namespace ozarn::gauge
