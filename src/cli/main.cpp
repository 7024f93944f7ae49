/*
 * Hands the platform's view of the command line to run() and returns its status.
 */
#include "cli/cli.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ozarn::os::Arguments args(argc, argv);
  return ozarn::run(args.argc(), args.argv());
}
