/*
 * Keeps the Arguments object alive for the whole run of run_packgauge.
 */
#include "packgauge/gauge.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ozarn::os::Arguments args(argc, argv);
  return ozarn::gauge::run_packgauge(args.argc(), args.argv());
}
