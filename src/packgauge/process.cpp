/*
 * Finds programs, runs them through the os layer and clears up behind them. Interrupts are noted
 * in the os layer rather than in objects here, so run_command can refuse to start more work once
 * one has arrived. A caller then unwinds, letting WorkDir delete its directory, before
 * end_if_interrupted ends the program.
 */
#include "packgauge/process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/file.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ozarn::gauge {

namespace {

bool executable_file(const std::string& path) {
  os::FileStatus st;
  return os::path_status(path.c_str(), &st) == 0 && os::is_regular(st.mode) && os::can_execute(path.c_str());
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  // A name with a slash is checked as it stands and never searched for along PATH.
  if (name.find('/') != std::string::npos) return executable_file(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(os::PATH_LIST_SEPARATOR, start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory.
    if (dir.empty()) dir.push_back('.');
    std::string candidate = dir + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (*os::EXECUTABLE_SUFFIX && executable_file(candidate + os::EXECUTABLE_SUFFIX))
      return candidate + os::EXECUTABLE_SUFFIX;
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
}

std::string own_directory() {
  std::string exe = own_executable_path();
  return exe.empty() ? exe : exe.substr(0, exe.rfind('/'));
}

CommandResult run_command(const Command& cmd) {
  CommandResult r;
  // The untouched result has started false and status -1, so commands after an interrupt count as
  // never started.
  if (cmd.argv.empty() || interrupted()) return r;
  const os::ProcessResult p = os::run_process({cmd.argv, cmd.cwd, cmd.stdin_path, cmd.stdout_path, cmd.stderr_path});
  r.started = p.started;
  r.status = p.status;
  r.seconds = p.seconds;
  r.peak_kib = p.peak_kib;
  return r;
}

std::string capture_output(const std::vector<std::string>& argv, double timeout_s) {
  bool ran = false;
  std::string text = os::capture_process(argv, timeout_s, 65536, &ran);
  return ran ? text : std::string();
}

InterruptGuard::InterruptGuard() : note_(std::make_unique<os::NoteInterrupts>()) {}

// Defined here, where os::NoteInterrupts is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
InterruptGuard::~InterruptGuard() = default;

bool interrupted() { return os::noted_interrupt() != 0; }

void end_if_interrupted() {
  int sig = os::noted_interrupt();
  if (sig == 0) return;
  os::end_by_noted(sig);
}

WorkDir::~WorkDir() {
  if (!path_.empty()) remove_tree(path_);
}

bool WorkDir::create() {
  std::string pattern = os::temp_dir() + "/ozarn-packgauge.XXXXXX";
  if (!os::make_temp_dir(pattern)) return false;
  // Set only on success, so the destructor of an object whose create failed removes nothing.
  path_ = pattern;
  return true;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // Tools may leave read-only directories behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before increment descends into the directory. Links are left out because
    // permissions follows them and would alter a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path, ec);
}

}  // namespace ozarn::gauge
