// Running programs from the tests on a POSIX system: fork, exec, pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/support.h"

namespace ozarn_test {

// Runs a program to its end with pipes on its three standard streams. One poll loop feeds the
// input and collects both outputs together, since handling them one after another could leave each
// side blocked on a full pipe.
static RunResult run_exec(const std::string& program, bool use_path, const std::vector<std::string>& args,
                          const std::string& cwd, const std::string& input,
                          const std::vector<std::string>& extra_env) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The originals must go once duplicated: a child still holding the write end of its own input
    // would never see that input end.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& e : extra_env) {
      // The first '=' splits, so "A=b=c" sets A to "b=c"; an entry without one removes the
      // variable.
      auto eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (use_path)
      execvp(program.c_str(), argv.data());
    else
      execv(program.c_str(), argv.data());
    // Reached only when exec failed. _exit skips the exit handlers and the buffered stdio data
    // copied from the test process.
    _exit(127);
  }
  // A read reports the end only when no writer is left, so the parent drops its copies of the
  // write ends.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // A blocking write of a long input could stall here while the program waits for its output to be
  // read.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    struct pollfd fds[3];
    int nfds = 0;
    int oi = -1, ei = -1, ii = -1;
    if (out_open) { fds[nfds] = {out_pipe[0], POLLIN, 0}; oi = nfds++; }
    if (err_open) { fds[nfds] = {err_pipe[0], POLLIN, 0}; ei = nfds++; }
    if (in_fd >= 0) { fds[nfds] = {in_fd, POLLOUT, 0}; ii = nfds++; }
    if (poll(fds, nfds, -1) < 0) break;
    if (oi >= 0 && fds[oi].revents) {
      ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) out_open = false; else r.out.append(buf, n);
    }
    if (ei >= 0 && fds[ei].revents) {
      ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n <= 0) err_open = false; else r.err.append(buf, n);
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += n;
      if (n < 0 || written == input.size()) { close(in_fd); in_fd = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult run_ozarn(const std::vector<std::string>& args, const std::string& cwd, const std::string& input,
                    const std::vector<std::string>& extra_env) {
  return run_exec(ozarn_binary(), false, args, cwd, input, extra_env);
}

// Looks the program up in PATH after extra_env has been applied, so a PATH given there decides
// what is found.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& input, const std::vector<std::string>& extra_env) {
  return run_exec(program, true, args, cwd, input, extra_env);
}

Running::Running(const std::vector<std::string>& args, const std::string& cwd) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  std::string program = ozarn_binary();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The program is to meet the default dispositions, whatever ran the tests.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // A signal mask is kept across exec; one inherited from the test runner could hold back the
    // signals a test sends.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

// One round: waits up to timeout_ms (-1 for no limit) and takes at most one buffer from each ready
// stream. A stream at its end becomes -1, which finish() and wait_for_err() rely on.
void Running::drain(int timeout_ms) {
  struct pollfd fds[2];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  if (n == 0 || poll(fds, n, timeout_ms) <= 0) return;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    bool is_out = fds[i].fd == out_;
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got <= 0) {
      close(fds[i].fd);
      (is_out ? out_ : err_) = -1;
    } else {
      (is_out ? r_.out : r_.err).append(buf, static_cast<size_t>(got));
    }
  }
}

// Each round counts as 50 ms even when output arrives sooner: a timeout of 200 allows four rounds,
// and the text is looked for again after the last.
bool Running::wait_for_err(const std::string& text, int timeout_ms) {
  for (int waited = 0; r_.err.find(text) == std::string::npos; waited += 50) {
    if (err_ < 0 || waited >= timeout_ms) return false;
    drain(50);
  }
  return true;
}

void Running::signal(int sig) { kill(static_cast<pid_t>(pid_), sig); }

// Closing the input first lets a program that reads to the end finish; both outputs are emptied
// before the wait, so it cannot block on a full pipe. With pid_ at -1, a second call returns the
// stored result without waiting again.
RunResult Running::finish() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  while (out_ >= 0 || err_ >= 0) drain(-1);
  if (pid_ > 0) {
    int st = 0;
    waitpid(static_cast<pid_t>(pid_), &st, 0);
    r_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
  }
  return r_;
}

// A program not yet finished is killed, and finish() then reaps it.
Running::~Running() {
  if (pid_ > 0) {
    kill(static_cast<pid_t>(pid_), SIGKILL);
    finish();
  }
}

}  // namespace ozarn_test
