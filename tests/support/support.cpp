#include "support/support.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace ozarn_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ozarn-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that tests took away, so that everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

std::string ozarn_binary() { return OZARN_BINARY; }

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
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& e : extra_env) {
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
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  size_t written = 0;
  int in_fd = in_pipe[1];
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

bool Running::wait_for_err(const std::string& text, int timeout_ms) {
  for (int waited = 0; r_.err.find(text) == std::string::npos; waited += 50) {
    if (err_ < 0 || waited >= timeout_ms) return false;
    drain(50);
  }
  return true;
}

void Running::signal(int sig) { kill(pid_, sig); }

RunResult Running::finish() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  while (out_ >= 0 || err_ >= 0) drain(-1);
  if (pid_ > 0) {
    int st = 0;
    waitpid(pid_, &st, 0);
    r_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
  }
  return r_;
}

Running::~Running() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    finish();
  }
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "codeword ", "parity ", "decode\n", "bit ", "blob ", "CRC "};
  std::vector<uint8_t> out;
  uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 8];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> source_like_text(size_t n, uint32_t seed) {
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* syllables[] = {"ar", "chi", "ve", "en", "try", "co", "de", "par", "i", "ty", "blo", "ck",
                                    "re", "pa", "ir", "st", "or", "ed", "si", "ze", "of", "fs", "et", "na",
                                    "me", "bu", "f", "le", "ngth", "cou", "nt", "wo", "rd", "ma", "sk"};
  constexpr size_t SYLLABLES = sizeof syllables / sizeof *syllables;
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) {
    std::string w;
    for (uint64_t k = 0, parts = 1 + next() % 3; k < parts; ++k) w += syllables[next() % SYLLABLES];
    if (next() % 4 == 0) {
      w += '_';
      w += syllables[next() % SYLLABLES];
    }
    words.push_back(w);
  }
  auto word = [&]() -> const std::string& {
    uint64_t a = next() % words.size(), b = next() % words.size();
    return words[a * b / words.size()];  // common words far more often than rare ones
  };
  static const char* joins[] = {" ", "(", ", ", " = ", "->", "::", ".", " + ", " < ", ") ", " && ", "[", "] "};
  constexpr size_t JOINS = sizeof joins / sizeof *joins;
  std::string out;
  int depth = 0;
  while (out.size() < n) {
    out.append(static_cast<size_t>(2 * depth), ' ');
    if (next() % 8 == 0) {
      out += "// ";
      for (uint64_t k = 0, m = 3 + next() % 8; k < m; ++k) out += word() + (k + 1 < m ? " " : "\n");
      continue;
    }
    for (uint64_t k = 0, m = 1 + next() % 7; k < m; ++k) {
      if (next() % 12 == 0)
        out += std::to_string(next() % 4096);
      else
        out += word();
      if (k + 1 < m) out += joins[next() % JOINS];
    }
    switch (next() % 6) {
      case 0:
        if (depth < 5) {
          out += " {\n";
          ++depth;
          break;
        }
        [[fallthrough]];
      case 1:
        if (depth > 0) {
          out += ";\n";
          out.append(static_cast<size_t>(2 * --depth), ' ');
          out += "}\n";
          break;
        }
        [[fallthrough]];
      default:
        out += ";\n";
    }
  }
  out.resize(n);
  return {out.begin(), out.end()};
}
bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(".ozarn-tmp-", 0) == 0) v.push_back(it->path().filename().string());
  return v;
}

}  // namespace ozarn_test
