// `ozarn ratio ...`: hands the rest of the command line to the companion
// analysis program, telling it through OZARN_BIN where this program lives.
// Tried in order: $OZARN_PACKGAUGE (alone, when it is executable), then beside
// argv[0], in its tools/ folder, ./tools, ., and the PATH.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_messages.h"
#include "common/diag.h"
#include "ops/collect.h"

namespace ozarn {

namespace {

constexpr char COMPANION[] = "ozarn-packgauge";
constexpr size_t COMPANION_PATH_MAX = 4096;  // including the terminating zero

// Replaces the process when path is executable; returns when it is not or
// the execution fails.
void try_exec(const std::string& path, const std::vector<char*>& args) {
  if (access(path.c_str(), X_OK) != 0) return;
  execv(path.c_str(), args.data());
}

}  // namespace

int run_companion(int argc, char** argv) {
  std::string name = COMPANION;
  std::vector<char*> args;
  args.push_back(name.data());
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  const char* chosen = std::getenv("OZARN_PACKGAUGE");
  std::string self;
  if (argc > 0 && resolve_path(argv[0], self)) setenv("OZARN_BIN", self.c_str(), 1);
  std::fflush(nullptr);

  if (chosen && access(chosen, X_OK) == 0) {
    execv(chosen, args.data());
  } else {
    const char* argv0 = argc > 0 ? argv[0] : "";
    if (const char* slash = std::strrchr(argv0, '/')) {
      std::string dir(argv0, static_cast<size_t>(slash - argv0));
      for (const char* rel : {"/ozarn-packgauge", "/tools/ozarn-packgauge"}) {
        std::string candidate = dir + rel;
        if (candidate.size() + 1 <= COMPANION_PATH_MAX) try_exec(candidate, args);
      }
    }
    try_exec("./tools/ozarn-packgauge", args);
    try_exec("./ozarn-packgauge", args);
    execvp(COMPANION, args.data());
  }
  report(MSG_COMPANION_NOT_FOUND);
  return 2;
}

}  // namespace ozarn
