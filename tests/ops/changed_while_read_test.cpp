// Files that are not the size they had when opened by the time they have
// been read (they shrank or grew meanwhile): stored as read, each named in
// one message, and the run ends with status 2; the archive is sound.  The
// kernel's own files are the fixtures: /proc/self/status says 0 bytes and
// holds more, /sys/devices/system/cpu/online says 4096 and holds a few.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/file.h"
#include "format/container.h"
#include "ops/collect.h"
#include "ops/create.h"
#include "pipeline/entry_encode.h"
#include "support/archive_check.h"
#include "support/op_runner.h"
#include "support/support.h"

namespace {

using namespace ozarn;
using namespace ozarn_test;

constexpr const char* GROWS = "/proc/self/status";
constexpr const char* SHRINKS = "/sys/devices/system/cpu/online";

bool shrinking_file_here() {
  struct stat st;
  return stat(SHRINKS, &st) == 0 && st.st_size == 4096;
}

std::string message(const std::string& path) {
  return "ozarn: " + path + " changed size while it was read; stored as read\n";
}

std::vector<uint8_t> contents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read whole or streamed (as for a file collected above 16 MiB), the entry
// holds what was read; a file that kept its size is not mentioned.
TEST(ChangedWhileRead, StoredAsReadReportedAndCounted) {
  SKIP_ON_WINDOWS("the independent checker runs the host's lzip");
  if (!shrinking_file_here()) GTEST_SKIP() << SHRINKS << " is not here";
  TempDir t;
  write_file(t / "steady", text_bytes(5000, 3));
  struct Case {
    const char* path;
    const char* stored;
    uint64_t collected;  // the size the list says; above 16 MiB it is streamed
  } cases[] = {{GROWS, "e1", 0}, {SHRINKS, "e2", 4096}, {GROWS, "e3", (16 << 20) + 1}, {SHRINKS, "e4", (16 << 20) + 1}};
  InputList list;
  list.push_back(InputEntry{t / "steady", "steady", false, 0644, 0, 0, 0, 5000});
  std::string expected_err;
  for (const Case& c : cases) {
    list.push_back(InputEntry{c.path, c.stored, false, 0644, 0, 0, 0, c.collected});
    expected_err += message(c.path);
  }
  const std::string out = t / "a.ozarn";
  size_t changed = 0;
  {
    File f = open_file(out.c_str(), "wb");
    ASSERT_EQ(write_archive_header(f.get(), static_cast<uint32_t>(list.size()), ARCHIVE_VERSION), 0);
    uint64_t orig = 0, stored = 0;
    Captured c = capture([&] { return write_entries(f.get(), list, 6, EncodeOptions(), &orig, &stored, &changed); });
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.err, expected_err);
    ASSERT_EQ(std::fwrite("\0\0", 1, 2, f.get()), 2u);
  }
  EXPECT_EQ(changed, 4u);
  CheckedArchive a;
  ASSERT_EQ(check_archive(out, a), "");
  ASSERT_EQ(a.entries.size(), 5u);
  EXPECT_EQ(a.entries[0].data, text_bytes(5000, 3));
  for (size_t i = 1; i < a.entries.size(); ++i) {
    EXPECT_EQ(a.entries[i].original_size, a.entries[i].data.size()) << i;
    EXPECT_FALSE(a.entries[i].data.empty()) << i;
  }
  EXPECT_EQ(a.entries[2].data, contents(SHRINKS));
  EXPECT_EQ(a.entries[4].data, contents(SHRINKS));
}

TEST(ChangedWhileRead, CreateAndAppendEndWithStatusTwo) {
  SKIP_ON_WINDOWS("files of /proc");
  TempDir t;
  write_file(t / "f", std::string("kept"));
  struct Case {
    std::vector<std::string> args;
    std::string archive;
  } cases[] = {
      {{"-c", GROWS, "c.ozarn"}, "c.ozarn"},
      {{"-a", "a.ozarn", "f", GROWS}, "a.ozarn"},  // made by the append
      {{"-a", "a.ozarn", GROWS}, "a.ozarn"},       // its path again: a rewrite
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = run_ozarn(c.args, t.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, message(GROWS));
    CheckedArchive a;
    ASSERT_EQ(check_archive(t / c.archive, a), "");
    for (const CheckedEntry& e : a.entries) EXPECT_EQ(e.original_size, e.data.size()) << e.path;
    auto test = run_ozarn({"-t", c.archive}, t.path());
    EXPECT_EQ(test.status, 0) << test.err;
  }
  // An ordinary file: status 0, nothing said.
  auto r = run_ozarn({"-c", "f", "plain.ozarn"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
