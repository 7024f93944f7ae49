// Helpers shared by the tests: scratch directories, running the program as
// a user would, and small file utilities.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/system.h"

namespace ozarn_test {

// A fresh directory below $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the built ozarn binary with args in cwd (or the current directory),
// with stdin fed from input.  extra_env entries are "NAME=value" (or "NAME"
// alone to unset).
RunResult run_ozarn(const std::vector<std::string>& args, const std::string& cwd = "", const std::string& input = "",
                    const std::vector<std::string>& extra_env = {});
// Same for any program looked up along the PATH.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
                      const std::string& input = "", const std::vector<std::string>& extra_env = {});

std::string ozarn_binary();

// The status of a run that sig ended (on Windows, a console event).
inline int interrupted_status(int sig) {
#ifdef _WIN32
  return sig > 0 ? static_cast<int>(0xC000013Au) : 0;
#else
  return 128 + sig;
#endif
}

// The program running in the background with its standard input held open,
// so that a test can wait for it to ask a question and signal it there.
class Running {
 public:
  Running(const std::vector<std::string>& args, const std::string& cwd);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Collects standard error until it holds text; false after timeout_ms or
  // when the program ended first.
  bool wait_for_err(const std::string& text, int timeout_ms = 20000);
  void signal(int sig);
  // Closes standard input, waits for the end; what it printed in all.
  RunResult finish();

 private:
  intptr_t pid_ = -1;  // the process (on Windows its handle)
  int in_ = -1, out_ = -1, err_ = -1;
  RunResult r_;
  void drain(int timeout_ms);
};

std::vector<uint8_t> read_file(const std::string& path);
// The last line of text, its newline included (all of it without one before).
std::string last_line(const std::string& text);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
void write_file(const std::string& path, const std::string& text);
// Writes data over the file at path as damage on its medium would: the
// file's modification time stays as it was.  With `as_of`, the file takes
// that file's time instead (a damaged copy of it, kept with its time).
void damage_file(const std::string& path, const std::vector<uint8_t>& data, const std::string& as_of = "");
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
// Compressible text: a seeded sequence of a few words.
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed);
// Text that looks and compresses like a program's source (about 3 to 1 at
// -6): indented lines of made-up identifiers, common ones far more often
// than rare ones, numbers, operators, blocks and comments.  The same for
// the same n and seed on every platform.
std::vector<uint8_t> source_like_text(size_t n, uint32_t seed);
bool file_exists(const std::string& path);
void make_dir(const std::string& path);
// The temporary files (".ozarn-tmp-*") in dir.
std::vector<std::string> temp_files(const std::string& dir);

// $TMPDIR set to value until destroyed.
struct TmpdirSetting {
  explicit TmpdirSetting(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) saved = old, had = true;
    ozarn::os::set_env("TMPDIR", value);
  }
  ~TmpdirSetting() {
    if (had)
      ozarn::os::set_env("TMPDIR", saved.c_str());
    else
      ozarn::os::unset_env("TMPDIR");
  }
  std::string saved;
  bool had = false;
};

#ifndef _WIN32
// Files written from now on stop growing past limit bytes (the write fails
// with EFBIG instead of raising SIGXFSZ), until destroyed.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved;
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
  rlimit saved{};
  void (*old_handler)(int) = SIG_DFL;
};
#endif

}  // namespace ozarn_test

#ifdef _WIN32
#include "support/windows/posix_calls.h"
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
