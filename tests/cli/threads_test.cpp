// The worker count never shows: the same runs with OZARN_THREADS = 1, 2, 4
// and 8 give the same archives, listings, messages, files and statuses,
// byte for byte, on a small tree and on a damaged copy of its archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using ozarn_test::make_dir;
using ozarn_test::random_bytes;
using ozarn_test::read_file;
using ozarn_test::RunResult;
using ozarn_test::TempDir;
using ozarn_test::write_file;

const char* const COUNTS[] = {"1", "2", "4", "8"};

std::string text(size_t n, uint32_t seed) {
  static const char* words[] = {"worker ", "entry ", "order ", "member ", "the ", "thread ", "of\n", "codeword "};
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 8];
  }
  s.resize(n);
  return s;
}

// Every file below root (relative path -> bytes).
std::map<std::string, std::vector<uint8_t>> tree_of(const std::string& root) {
  std::map<std::string, std::vector<uint8_t>> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), root).string()] = read_file(e.path().string());
  return files;
}

struct Outcome {
  RunResult run;
  std::map<std::string, std::vector<uint8_t>> files;  // what the run left in its folder
};

// Runs args in a fresh copy of the work folder (holding what setup wrote)
// once per worker count; every outcome must equal the first.
void expect_same_for_every_count(const std::vector<std::string>& args, const std::function<void(const std::string&)>& setup) {
  std::vector<Outcome> outcomes;
  for (const char* n : COUNTS) {
    TempDir dir;
    setup(dir.path());
    Outcome o;
    o.run = ozarn_test::run_ozarn(args, dir.path(), "", {std::string("OZARN_THREADS=") + n, "OZARN_GPU"});
    o.files = tree_of(dir.path());
    outcomes.push_back(std::move(o));
  }
  std::string label;
  for (const auto& a : args) label += a + " ";
  for (size_t i = 1; i < outcomes.size(); ++i) {
    SCOPED_TRACE(label + "OZARN_THREADS=" + COUNTS[i]);
    EXPECT_EQ(outcomes[i].run.status, outcomes[0].run.status);
    EXPECT_EQ(outcomes[i].run.out, outcomes[0].run.out);
    EXPECT_EQ(outcomes[i].run.err, outcomes[0].run.err);
    EXPECT_TRUE(outcomes[i].files == outcomes[0].files);
  }
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small and larger files, compressible and not, empty ones and folders.
    make_dir(src / "t");
    make_dir(src / "t/a/b");
    make_dir(src / "t/empty");
    for (int i = 0; i < 40; ++i) {
      const std::string name = "t/" + std::string(i % 3 == 0 ? "a/" : i % 3 == 1 ? "a/b/" : "") + "f" + std::to_string(i);
      if (i % 7 == 3)
        write_file(src / name, random_bytes(static_cast<size_t>(500 + 3000 * i), static_cast<uint32_t>(i)));
      else
        write_file(src / name, text(static_cast<size_t>(i * i * 41), static_cast<uint32_t>(i)));
    }
    write_file(src / "t/big.txt", text(600000, 99));
    write_file(src / "t/zero", std::string());
    archive = ozarn_test::run_ozarn({"-c", "t", "t.ozarn"}, src.path(), "", {"OZARN_THREADS=1"});
    ASSERT_EQ(archive.status, 0) << archive.err;
    // Bits flipped all over a copy: some entries are corrected, some lost.
    std::vector<uint8_t> bytes = read_file(src / "t.ozarn");
    uint32_t x = 7;
    for (int i = 0; i < 120; ++i) {
      x = x * 1103515245u + 12345u;
      const size_t at = 200 + (x >> 4) % (bytes.size() - 400);
      bytes[at] ^= static_cast<uint8_t>(1u << (x % 8));
    }
    write_file(src / "bad.ozarn", bytes);
  }

  // Copies the named files and folders of the source folder into dir, with
  // their modification times (which the archives keep).
  std::function<void(const std::string&)> copy(std::vector<std::string> names) {
    namespace fs = std::filesystem;
    return [this, names](const std::string& dir) {
      for (const std::string& n : names) {
        fs::copy(src / n, dir + "/" + n, fs::copy_options::recursive);
        std::vector<fs::path> paths = {fs::path(n)};
        if (fs::is_directory(src / n))
          for (const auto& e : fs::recursive_directory_iterator(src / n)) paths.push_back(fs::relative(e.path(), src.path()));
        // Folders last, deepest first: setting a file's time leaves its folder's alone.
        std::sort(paths.begin(), paths.end(), [&](const fs::path& a, const fs::path& b) {
          bool da = fs::is_directory(src / a.string()), db = fs::is_directory(src / b.string());
          return da != db ? db : a.string() > b.string();
        });
        for (const fs::path& p : paths) fs::last_write_time(dir + "/" + p.string(), fs::last_write_time(src / p.string()));
      }
    };
  }

  TempDir src;
  RunResult archive;
};

TEST_F(Threads, CreateAndAppendWriteTheSameArchive) {
  expect_same_for_every_count({"-c", "t", "out.ozarn"}, copy({"t"}));
  expect_same_for_every_count({"-c", "-1", "-e", "6", "t", "out.ozarn"}, copy({"t"}));
  expect_same_for_every_count({"-a", "t.ozarn", "t/a"}, copy({"t", "t.ozarn"}));
}

TEST_F(Threads, TestExtractAndListTheSameWay) {
  for (const char* archive : {"t.ozarn", "bad.ozarn"}) {
    expect_same_for_every_count({"-t", archive}, copy({archive}));
    expect_same_for_every_count({"-d", archive, "out"}, copy({archive}));
    expect_same_for_every_count({"-d", archive, "out", "t/a/*"}, copy({archive}));
    expect_same_for_every_count({"-l", archive}, copy({archive}));
  }
  // The damage did what it was meant to: some entries corrected, some lost.
  RunResult r = ozarn_test::run_ozarn({"-t", "bad.ozarn"}, src.path(), "", {"OZARN_THREADS=4"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find(" OK (BCH corrected bit errors)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(": corrupt or unrecoverable data\n"), std::string::npos) << r.err;
}

}  // namespace
