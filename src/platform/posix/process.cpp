// Programs on a POSIX system: exec, fork and wait.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ozarn::os {

namespace {

// Starts other programs, waits for them, and notes interruptions meanwhile. The signal handler and
// run_process share two atomics: the last signal noted and the child that should receive it. The
// parent publishes the child after fork and then looks for a signal that came too early, so none
// is lost between the two. The noted signal is not cleared here, so a child started later by
// run_process receives it at once.
std::atomic<int> g_signal{0};
std::atomic<pid_t> g_child{0};
constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_old[3];
int g_guards = 0;

extern "C" void note_signal(int sig) {
  g_signal.store(sig);
  pid_t child = g_child.load();
  if (child > 0) kill(child, sig);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// In the child: the file on fd, or _exit(127).
void redirect(const std::string& path, int fd, int flags) {
  const char* p = path.empty() ? "/dev/null" : path.c_str();
  int f = open(p, flags, 0644);
  if (f < 0 || dup2(f, fd) < 0) _exit(127);
  if (f != fd) close(f);
}

// The pointers lead into argv's strings, which must outlive the result. Callers build it before
// fork, so the child need not allocate for it.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

// argc() subtracts the closing null pointer, which exec needs at the end of the list.
Arguments::Arguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) ptrs_.push_back(argv[i]);
  ptrs_.push_back(nullptr);
}

std::string program_name(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

std::string executable_path() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long path without an error, so a full buffer counts as too small and is
    // doubled, from 256 up to 65536 bytes.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      return path.empty() || path[0] != '/' ? std::string() : path;
    }
    if (buf.size() >= 65536) return {};
    buf.resize(buf.size() * 2);
  }
}

void exec_program(const char* path, char* const* args) {
  if (access(path, X_OK) != 0) return;
  execv(path, args);
}

void exec_search(const char* name, char* const* args) { execvp(name, args); }

ProcessResult run_process(const ProcessSpec& cmd) {
  ProcessResult r;
  if (cmd.argv.empty()) return r;
  auto args = c_argv(cmd.argv);
  double start = now_seconds();
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    // An ignored signal would stay ignored across exec, and until exec the parent's handler would
    // still run in the child.
    for (int sig : GUARDED_SIGNALS) signal(sig, SIG_DFL);
    // Comes before the redirections and execv, so relative paths in the spec are resolved against
    // cwd.
    if (!cmd.cwd.empty() && chdir(cmd.cwd.c_str()) != 0) _exit(127);
    redirect(cmd.stdin_path, 0, O_RDONLY);
    redirect(cmd.stdout_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
    if (!cmd.stderr_path.empty()) redirect(cmd.stderr_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
    execv(args[0], args.data());
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent.
    _exit(127);
  }
  g_child.store(pid);
  // A signal that came between fork and the store above still reaches the child.
  if (int sig = g_signal.load()) kill(pid, sig);
  int wstatus = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  while (wait4(pid, &wstatus, 0, &usage) < 0) {
    if (errno != EINTR) break;
  }
  // The process id may be reused once the child has been waited for, so the handler must no longer
  // signal it.
  g_child.store(0);
  r.started = true;
  r.seconds = now_seconds() - start;
  r.peak_kib = usage.ru_maxrss;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // 127 is the child's report that setup or execv failed. A program that itself exits with 127 is
  // reported the same way.
  if (r.status == 127) r.started = false;
  return r;
}

// Reads until the output ends or the deadline passes, then kills and reaps the child. The child is
// not published in g_child, so the handler does not pass signals on to it. *ran becomes false on
// exit status 127 only when there was no output either.
std::string capture_process(const std::vector<std::string>& argv, double timeout_s, size_t max_bytes, bool* ran) {
  *ran = false;
  if (argv.empty()) return {};
  int fds[2];
  if (pipe(fds) != 0) return {};
  auto args = c_argv(argv);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    for (int sig : GUARDED_SIGNALS) signal(sig, SIG_DFL);
    redirect("", 0, O_RDONLY);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held the write end open, read would not see the end of the output.
  close(fds[1]);
  std::string text;
  double deadline = now_seconds() + timeout_s;
  char buf[4096];
  for (;;) {
    int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (left_ms <= 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, left_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond the limit is still read and dropped, or the child would block on a full pipe.
    if (text.size() < max_bytes) text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  kill(pid, SIGKILL);  // harmless when it has already ended
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  *ran = !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127 && text.empty());
  return text;
}

// Guards nest: only the outermost installs the handler and only the last one gone restores the old
// actions. The counter is a plain int, so guards must not come and go on several threads at once.
NoteInterrupts::NoteInterrupts() {
  if (g_guards++ > 0) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < 3; ++i) sigaction(GUARDED_SIGNALS[i], &sa, &g_old[i]);
}

NoteInterrupts::~NoteInterrupts() {
  if (--g_guards > 0) return;
  for (size_t i = 0; i < 3; ++i) sigaction(GUARDED_SIGNALS[i], &g_old[i], nullptr);
}

int noted_interrupt() { return g_signal.load(); }

void end_by_noted(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  // Reached only if the raised signal did not end the process, for example while blocked; SIGINT
  // (2) then gives status 130.
  _exit(128 + sig);
}

bool make_temp_dir(std::string& templ) { return mkdtemp(templ.data()) != nullptr; }

}  // namespace ozarn::os
