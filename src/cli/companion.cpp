// `ozarn ratio ...`: hands the rest of the command line to the companion
// analysis program, telling it through OZARN_BIN where this program lives.
// Tried in order: $OZARN_PACKGAUGE (alone, when it is executable), then
// beside argv[0] and in its tools/ folder, beside this program's executable
// file and in its tools/ folder, and the PATH.  Nothing is run from the
// current directory unless argv[0] or the PATH names it: an archive
// extracted there could otherwise plant the program that runs.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_messages.h"
#include "common/diag.h"
#include "common/file.h"
#include "ops/collect.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace ozarn {

namespace {

constexpr char COMPANION[] = "ozarn-packgauge";
constexpr size_t COMPANION_PATH_MAX = 4096;  // including the terminating zero

// Replaces the process when path is executable; returns when it is not or
// the execution fails.
void try_exec(const std::string& path, const std::vector<char*>& args) {
  os::exec_program(path.c_str(), args.data());
}

// The companion beside a program in dir, then in dir's tools/ folder.
void try_dir(const std::string& dir, const std::vector<char*>& args) {
  for (const char* rel : {"/ozarn-packgauge", "/tools/ozarn-packgauge"}) {
    std::string candidate = dir + rel + os::EXECUTABLE_SUFFIX;
    if (candidate.size() + 1 <= COMPANION_PATH_MAX) try_exec(candidate, args);
  }
}

std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

int run_companion(int argc, char** argv) {
  std::string name = COMPANION;
  std::vector<char*> args;
  args.push_back(name.data());
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  const char* chosen = std::getenv("OZARN_PACKGAUGE");
  const std::string argv0 = argc > 0 ? argv[0] : "";
  // Where this program really is: from the system, else from argv[0] when
  // that is a path (a bare name was found on the PATH, not in the current
  // directory, so joining it with the current directory would be wrong).
  std::string self = own_executable_path();
  if (self.empty() && argv0.find('/') != std::string::npos && !resolve_path(argv0.c_str(), self)) self.clear();
  if (!self.empty()) os::set_env("OZARN_BIN", self.c_str());
  std::fflush(nullptr);

  if (chosen && os::can_execute(chosen)) {
    os::exec_program(chosen, args.data());
  } else {
    std::string named_dir;
    if (argv0.find('/') != std::string::npos) {
      named_dir = dir_of(argv0);
      try_dir(named_dir, args);
    }
    if (!self.empty() && dir_of(self) != named_dir) try_dir(dir_of(self), args);
    os::exec_search(COMPANION, args.data());
  }
  report(MSG_COMPANION_NOT_FOUND);
  return 2;
}

}  // namespace ozarn
