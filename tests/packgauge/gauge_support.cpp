/*
 * Starts the gauge binary and shell commands for the tests, builds input trees on disk and turns
 * JSON text into flat maps. The processes all go through ozarn_test::run_program, and a shell
 * command that fails is recorded as a test failure. Results come back by value, so no call depends
 * on an earlier one.
 */
#include "gauge_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace gauge_test {

ozarn_test::RunResult run_gauge(const std::vector<std::string>& args, const std::string& cwd,
                                const std::vector<std::string>& env) {
  return ozarn_test::run_program(OZARN_PACKGAUGE_BINARY, args, cwd, "", env);
}

// ASSERT_EQ returns from sh alone, so the calling test goes on with its next step after a failed
// command.
void sh(const std::string& cwd, const std::string& command) {
  auto r = ozarn_test::run_program("sh", {"-c", command}, cwd);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

std::string sh_output(const std::string& cwd, const std::string& command) {
  auto r = ozarn_test::run_program("sh", {"-c", command}, cwd);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

uint64_t size_of(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  // A file that cannot be measured, such as a missing one, counts as 0 bytes.
  return ec ? 0 : n;
}

std::vector<Flat> flat_objects(const std::string& json) {
  std::vector<Flat> out;
  // Text with a brace or bracket inside does not match, so an outer object or one holding an array
  // is passed over.
  static const std::regex object(R"(\{[^{}\[\]]*\})");
  static const std::regex field(R"re("([^"]*)": ("([^"\\]|\\.)*"|[^,}]+))re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), object); it != std::sregex_iterator(); ++it) {
    Flat f;
    std::string text = it->str();
    for (auto jt = std::sregex_iterator(text.begin(), text.end(), field); jt != std::sregex_iterator(); ++jt) {
      std::string v = (*jt)[2];
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      f[(*jt)[1]] = v;
    }
    out.push_back(f);
  }
  return out;
}

uint64_t make_tree(const std::string& dir, const std::string& name, int files) {
  std::string root = dir + "/" + name;
  ozarn_test::make_dir(root);
  ozarn_test::make_dir(root + "/sub");
  uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    std::string text;
    for (int k = 0; k < 200 * (i + 1); ++k) text += "line " + std::to_string(k % (17 + i)) + " of file " + std::to_string(i) + "\n";
    // File 0 gets no noise and file 5 gets 2500 random bytes after its 1200 lines.
    auto noise = ozarn_test::random_bytes(500 * static_cast<size_t>(i), static_cast<uint32_t>(i + 1));
    std::vector<uint8_t> data(text.begin(), text.end());
    data.insert(data.end(), noise.begin(), noise.end());
    ozarn_test::write_file(root + (i % 2 ? "/sub/f" : "/f") + std::to_string(i) + ".txt", data);
    total += data.size();
  }
  ozarn_test::write_file(root + "/empty", std::string());
  return total;
}

}  // namespace gauge_test
