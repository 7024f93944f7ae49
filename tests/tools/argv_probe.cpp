// Stand-in for the companion program in the command-line tests: prints the
// path it runs from, its argument vector and OZARN_BIN, then exits with
// $PROBE_STATUS (default 0).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  char self[PATH_MAX + 1] = {};
  ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
  if (n < 0) n = 0;
  self[n] = '\0';
  std::printf("exe=%s\n", self);
  for (int i = 0; i < argc; ++i) std::printf("argv[%d]=%s\n", i, argv[i]);
  const char* bin = std::getenv("OZARN_BIN");
  std::printf("OZARN_BIN=%s\n", bin ? bin : "(unset)");
  const char* status = std::getenv("PROBE_STATUS");
  return status ? std::atoi(status) : 0;
}
