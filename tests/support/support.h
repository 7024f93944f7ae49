// Helpers shared by the tests: scratch directories, running the program as
// a user would, and small file utilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
void write_file(const std::string& path, const std::string& text);
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
// Compressible text: a seeded sequence of a few words.
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed);
bool file_exists(const std::string& path);
void make_dir(const std::string& path);

}  // namespace ozarn_test
