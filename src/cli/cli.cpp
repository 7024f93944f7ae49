#include "cli/cli.h"

#include "common/diag.h"

namespace ozarn {

// Placeholder until the command line is built.
int run(int argc, char** argv) {
  if (argc > 0) set_program_name(argv[0]);
  return 1;
}

int run_companion(int, char**) { return 2; }

}  // namespace ozarn
