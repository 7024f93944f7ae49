// Running the peer tools: PATH look-up, one child process at a time with its
// standard streams redirected, wall time and peak memory taken from the
// kernel, and the interrupt handling that lets a run clean up after Ctrl-C.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ozarn::os {
class NoteInterrupts;
}

namespace ozarn::gauge {

// The path of an executable named name: name itself when it holds a '/',
// else the first match along PATH; empty when there is none.
std::string find_program(const std::string& name);
// The directory of the running executable file, or empty.
std::string own_directory();

struct Command {
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::string cwd;                // empty: the current directory
  std::string stdin_path;         // empty: /dev/null
  std::string stdout_path;        // empty: /dev/null
  std::string stderr_path;        // empty: inherited (the tool's messages reach the user)
};

struct CommandResult {
  bool started = false;
  int status = -1;       // exit status; -1 when killed by a signal or never started
  double seconds = 0;    // wall time
  long peak_kib = 0;     // peak resident set of the child
};

CommandResult run_command(const Command& cmd);
// Runs argv with both output streams caught (at most 64 KiB kept) and
// standard input from /dev/null; gives up on a child still running after
// timeout_s seconds (killed).  The text, or empty when it could not run.
std::string capture_output(const std::vector<std::string>& argv, double timeout_s);

// While alive, SIGINT, SIGTERM and SIGHUP are noted instead of ending the
// program, and passed on to the running child.  The code checks
// interrupted() between steps, unwinds (removing its working files), and
// finally calls end_if_interrupted(), which ends the program with that signal.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  std::unique_ptr<os::NoteInterrupts> note_;
};
bool interrupted();
void end_if_interrupted();

// A private directory below $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class WorkDir {
 public:
  WorkDir() = default;
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  // false with errno set when it cannot be made.
  bool create();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes path and everything below it, never following symbolic links.
void remove_tree(const std::string& path);

}  // namespace ozarn::gauge
