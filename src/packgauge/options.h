// The command line of ozarn-packgauge: MODE [options] [PATH...].
#pragma once

#include <string>
#include <vector>

namespace ozarn::gauge {

enum class Mode { help, tools, list, scan, bench, bch };

struct GaugeOptions {
  Mode mode = Mode::help;
  bool json = false;
  std::vector<std::string> paths;
  std::vector<std::string> tools;  // bench --tools (empty: all known)
  std::vector<int> levels;         // bench --levels (empty: each tool's defaults)
  std::string svg;                 // bench --svg
};

// -1 when the options are accepted; else the exit status (0 after help,
// 1 after a usage error, message printed).
int parse_options(int argc, char** argv, GaugeOptions& out);
void print_gauge_usage(FILE* stream);

}  // namespace ozarn::gauge
