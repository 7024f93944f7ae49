// The worker count never shows: the same runs with OZARN_THREADS = 1, 2, 4
// and 8 give the same archives, listings, messages, files and statuses,
// byte for byte, on a small tree and on a damaged copy of its archive, and
// on a tree whose large files are decoded straight from the archive.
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
  SKIP_ON_WINDOWS("trees copied with their directory times through std::filesystem");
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

// Files above 4 MiB are decoded straight from the archive, on the workers
// beside the small ones; what is already at their targets is asked about,
// kept or replaced in archive order.
class LargeEntries : public Threads {
 protected:
  void SetUp() override {
    make_dir(src / "l/a/b");
    make_dir(src / "l/c");
    const char* const names[] = {"l/a/one.txt", "l/a/b/three.txt", "l/c/four.txt"};
    for (int i = 0; i < 3; ++i) {
      write_file(src / names[i], text((4u << 20) + 1000 * static_cast<size_t>(i), static_cast<uint32_t>(50 + i)));
      write_file(src / (std::string(names[i]) + ".small"), text(3000, static_cast<uint32_t>(60 + i)));
    }
    archive = ozarn_test::run_ozarn({"-c", "-1", "l", "l.ozarn"}, src.path(), "", {"OZARN_THREADS=1"});
    ASSERT_EQ(archive.status, 0) << archive.err;
    // Flipped bits: a few in one large entry (corrected), many in another.
    std::vector<uint8_t> bytes = read_file(src / "l.ozarn");
    uint32_t x = 11;
    for (int i = 0; i < 400; ++i) {
      x = x * 1103515245u + 12345u;
      const size_t at = i < 3 ? bytes.size() / 4 * 3 + i * 5000 : 300 + (x >> 4) % (bytes.size() / 4);
      bytes[at] ^= static_cast<uint8_t>(1u << (x % 8));
    }
    write_file(src / "lbad.ozarn", bytes);
    // What an earlier extraction left, partly changed, and a folder where a
    // file goes.
    make_dir(src / "old/l/a/b/three.txt");
    make_dir(src / "old/l/c");
    write_file(src / "old/l/a/one.txt", std::string("changed"));
    write_file(src / "old/l/c/four.txt", std::string("changed"));
    write_file(src / "old/l/c/four.txt.small", std::string("changed"));
  }
};

TEST_F(LargeEntries, ComeOutInArchiveOrder) {
  SKIP_ON_WINDOWS("trees copied with their directory times through std::filesystem");
  auto old_tree = [this](const std::string& dir) {
    copy({"l.ozarn", "lbad.ozarn"})(dir);
    std::filesystem::copy(src / "old", dir, std::filesystem::copy_options::recursive);
  };
  expect_same_for_every_count({"-t", "lbad.ozarn"}, copy({"lbad.ozarn"}));
  expect_same_for_every_count({"-d", "l.ozarn", "out"}, copy({"l.ozarn"}));
  expect_same_for_every_count({"-d", "lbad.ozarn", "out"}, copy({"lbad.ozarn"}));
  expect_same_for_every_count({"-d", "-y", "l.ozarn", "."}, old_tree);
  expect_same_for_every_count({"-d", "-n", "lbad.ozarn", "."}, old_tree);
  // The damage and the old tree did what they were meant to.
  RunResult r = ozarn_test::run_ozarn({"-t", "lbad.ozarn"}, src.path(), "", {"OZARN_THREADS=4"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("four.txt OK (BCH corrected bit errors)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(": corrupt or unrecoverable data\n"), std::string::npos) << r.err;
  r = ozarn_test::run_ozarn({"-d", "-n", "../l.ozarn", "."}, src.path() + "/old", "", {"OZARN_THREADS=4"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("four.txt exists, skipping (--no-clobber)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("three.txt: Is a directory\n"), std::string::npos) << r.err;
}

}  // namespace
