// Stand-in for the companion program in the command-line tests: prints the
// path it runs from, its argument vector and OZARN_BIN, then exits with
// $PROBE_STATUS (default 0).
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

int main(int argc, char** argv) {
  ozarn::os::Arguments args(argc, argv);
  std::printf("exe=%s\n", ozarn::os::executable_path().c_str());
  for (int i = 0; i < args.argc(); ++i) std::printf("argv[%d]=%s\n", i, args.argv()[i]);
  const char* bin = std::getenv("OZARN_BIN");
  std::printf("OZARN_BIN=%s\n", bin ? bin : "(unset)");
  const char* status = std::getenv("PROBE_STATUS");
  return status ? std::atoi(status) : 0;
}
