// Runs an operation in the test process with its output and error streams
// captured, and runs code in a forked child under a file-size limit.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>

#include "common/diag.h"

namespace ozarn_test {

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string drain_stream(FILE* f) {
  std::string s;
  std::fflush(f);
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

template <class F>
Captured capture(F&& fn) {
  FILE* o = std::tmpfile();
  FILE* e = std::tmpfile();
  ozarn::set_streams(o, e);
  Captured c;
  c.status = fn();
  ozarn::set_streams(nullptr, nullptr);
  c.out = drain_stream(o);
  c.err = drain_stream(e);
  return c;
}

#ifndef _WIN32
// Runs fn in a child process whose files may not grow beyond limit bytes
// (SIGXFSZ ignored, so writes fail with EFBIG); the child's exit status (or
// 128 + signal) and what it printed.
template <class F>
Captured run_with_file_limit(rlim_t limit, F&& fn) {
  FILE* o = std::tmpfile();
  FILE* e = std::tmpfile();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    ozarn::set_streams(o, e);
    int r = fn();
    std::fflush(nullptr);
    _exit(r);
  }
  Captured c;
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  c.status = pid < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  c.out = drain_stream(o);
  c.err = drain_stream(e);
  return c;
}
#else
// No file-size limit on Windows: the tests that need one skip first.
template <class F>
Captured run_with_file_limit(unsigned long long, F&&) {
  return Captured{};
}
#endif

}  // namespace ozarn_test
