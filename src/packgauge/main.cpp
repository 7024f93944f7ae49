/*
 * Passes the command line on and returns the resulting exit status.
 */
#include "packgauge/gauge.h"

int main(int argc, char** argv) { return ozarn::gauge::run_packgauge(argc, argv); }
