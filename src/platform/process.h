// Programs: this one (its arguments, its name, where its file is) and the
// others it starts.
#pragma once

#include <string>
#include <vector>

namespace ozarn::os {

#ifdef _WIN32
constexpr char EXECUTABLE_SUFFIX[] = ".exe";
constexpr char PATH_LIST_SEPARATOR = ';';
#else
constexpr char EXECUTABLE_SUFFIX[] = "";
constexpr char PATH_LIST_SEPARATOR = ':';
#endif

// The command line in UTF-8.  On Windows it is read again from the wide
// command line, and a '\' in it becomes '/', the separator used inside.
class Arguments {
 public:
  Arguments(int argc, char** argv);
  int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// argv[0]'s last component, without a trailing ".exe" on Windows.
std::string program_name(const char* argv0);
// The full path of the running executable file, or empty.
std::string executable_path();

// Runs the program at path with args (argv, ending in a null pointer) in
// place of this one; on Windows, which cannot replace a process, it runs
// it, waits and exits with its status.  Returns only when it cannot start.
void exec_program(const char* path, char* const* args);
// The same for a bare name looked up along the PATH.
void exec_search(const char* name, char* const* args);

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::string cwd;                // empty: the current directory
  std::string stdin_path;         // empty: the null device
  std::string stdout_path;        // empty: the null device
  std::string stderr_path;        // empty: inherited
};

struct ProcessResult {
  bool started = false;
  int status = -1;     // exit status; -1 when ended by a signal or never started
  double seconds = 0;  // wall time
  long peak_kib = 0;   // peak resident set of the child, when known
};

// One child at a time; an interruption noted by NoteInterrupts is passed on
// to it.
ProcessResult run_process(const ProcessSpec& job);
// argv with both output streams caught (at most max_bytes kept), standard
// input from the null device, killed after timeout_s seconds.  *ran false
// when it could not be started.
std::string capture_process(const std::vector<std::string>& argv, double timeout_s, size_t max_bytes, bool* ran);

// While one lives, interrupt, termination and hang-up are noted (and passed
// on to a running child) instead of ending the program.
class NoteInterrupts {
 public:
  NoteInterrupts();
  ~NoteInterrupts();
  NoteInterrupts(const NoteInterrupts&) = delete;
  NoteInterrupts& operator=(const NoteInterrupts&) = delete;
};
// The signal noted, or 0.
int noted_interrupt();
// Ends the program as the noted signal would have.
[[noreturn]] void end_by_noted(int sig);

// Makes a private directory from a template ending in "XXXXXX"; false with
// errno.
bool make_temp_dir(std::string& templ);

}  // namespace ozarn::os
