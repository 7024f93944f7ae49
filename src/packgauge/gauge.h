// ozarn-packgauge: compression-ratio analysis beside ozarn.
#pragma once

namespace ozarn::gauge {

// The whole program; returns the exit status (0 ok, 1 usage, 2 I/O error
// or a needed tool missing, 3 a damaged archive met).
int run_packgauge(int argc, char** argv);

}  // namespace ozarn::gauge
