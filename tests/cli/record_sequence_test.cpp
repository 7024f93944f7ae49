// The recovery record through what users do to an archive over time:
// making it again over itself (files changed in place, deleted), appending,
// protecting, damage and healing.  Each step runs the program; the results
// are checked against the input files, the archive bytes before the step,
// and an independent reader of the record's header fields.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_check.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using ozarn_test::read_file;
using ozarn_test::RunResult;
using ozarn_test::run_ozarn;
using ozarn_test::TempDir;
using ozarn_test::write_file;
using Bytes = std::vector<uint8_t>;

uint64_t le(const Bytes& b, size_t at, int n) { return ozarn_test::read_le(b, at, n); }
// The archive size a record says it was made of (its first header copy).
uint64_t recorded_size(const Bytes& record) { return le(record, 48, 8); }

// in/ with three files, the first two of which the sequences change.
void make_inputs(const TempDir& t) {
  ozarn_test::make_dir(t / "in");
  write_file(t / "in/a.bin", ozarn_test::random_bytes(40000, 11));
  write_file(t / "in/b.txt", ozarn_test::text_bytes(30000, 12));
  write_file(t / "in/c.bin", ozarn_test::random_bytes(25000, 13));
}

// -d into a fresh directory: status, and the files as they came out.
struct Extracted {
  int status;
  std::vector<std::string> files;  // relative paths, sorted
};
Extracted extract(const TempDir& t, const std::string& into) {
  RunResult d = run_ozarn({"-d", "x.ozarn", into}, t.path());
  Extracted e{d.status, {}};
  for (const auto& f : fs::recursive_directory_iterator(t / into))
    if (f.is_regular_file()) e.files.push_back(fs::relative(f.path(), t / into).string());
  std::sort(e.files.begin(), e.files.end());
  return e;
}

void expect_same_file(const TempDir& t, const std::string& a, const std::string& b) {
  EXPECT_EQ(read_file(t / a), read_file(t / b)) << a << " vs " << b;
}

TEST(RecordSequence, MakingAnArchiveAgainNeverLeavesTheOldRecord) {
  SKIP_ON_WINDOWS("names listed through std::filesystem with '\\\\'");
  struct Case {
    const char* name;
    void (*change)(const TempDir&);
    std::vector<std::string> with_record;  // extra options of the second -c
    std::vector<std::string> files;        // what -d gives afterwards
  };
  const std::vector<Case> cases = {
      {"a file changed, same size",
       [](const TempDir& t) {
         Bytes a = read_file(t / "in/a.bin");
         a[1000] ^= 0xff, a[30000] ^= 0x01;
         write_file(t / "in/a.bin", a);
       },
       {},
       {"in/a.bin", "in/b.txt", "in/c.bin"}},
      {"a file deleted", [](const TempDir& t) { fs::remove(t / "in/c.bin"); }, {}, {"in/a.bin", "in/b.txt"}},
      {"a file changed, new record asked for",
       [](const TempDir& t) {
         Bytes b = read_file(t / "in/b.txt");
         std::reverse(b.begin(), b.end());
         write_file(t / "in/b.txt", b);
       },
       {"--recovery", "10"},
       {"in/a.bin", "in/b.txt", "in/c.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    make_inputs(t);
    ASSERT_EQ(run_ozarn({"-c", "--recovery", "20", "in", "x.ozarn"}, t.path()).status, 0);
    const Bytes old_record = read_file(t / "x.ozarn.ozrec");
    c.change(t);
    std::vector<std::string> args = {"-c", "-y"};
    args.insert(args.end(), c.with_record.begin(), c.with_record.end());
    args.insert(args.end(), {"in", "x.ozarn"});
    RunResult again = run_ozarn(args, t.path());
    ASSERT_EQ(again.status, 0) << again.err;
    const Bytes archive = read_file(t / "x.ozarn");
    if (c.with_record.empty()) {
      EXPECT_FALSE(ozarn_test::file_exists(t / "x.ozarn.ozrec"));
    } else {
      const Bytes record = read_file(t / "x.ozarn.ozrec");
      EXPECT_NE(record, old_record);
      EXPECT_EQ(recorded_size(record), archive.size());
    }
    const Extracted out = extract(t, "out");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.files, c.files);
    for (const std::string& f : out.files) expect_same_file(t, "out/" + f, f);
    EXPECT_TRUE(ozarn_test::temp_files(t.path()).empty());
  }
}

// With a new record, damage to the new archive comes back as the new files.
TEST(RecordSequence, ANewRecordRestoresTheNewArchive) {
  TempDir t;
  make_inputs(t);
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "20", "in", "x.ozarn"}, t.path()).status, 0);
  Bytes a = read_file(t / "in/a.bin");
  a[5] ^= 0x40;
  write_file(t / "in/a.bin", a);
  ASSERT_EQ(run_ozarn({"-c", "-y", "--recovery", "20", "in", "x.ozarn"}, t.path()).status, 0);
  const Bytes made = read_file(t / "x.ozarn");
  Bytes damaged = made;
  std::fill(damaged.begin() + 2000, damaged.begin() + 3024, 0);
  write_file(t / "x.ozarn", damaged);
  const Extracted out = extract(t, "out");
  EXPECT_EQ(out.status, 0);
  for (const std::string& f : out.files) expect_same_file(t, "out/" + f, f);
}

// What -c leaves at the record's name when it is no regular file, and when
// the user declines to overwrite.
TEST(RecordSequence, TheRecordNameHeldByAnythingElseIsLeftAlone) {
  SKIP_ON_WINDOWS("a FIFO");
  TempDir t;
  make_inputs(t);
  ASSERT_EQ(run_ozarn({"-c", "in", "x.ozarn"}, t.path()).status, 0);
  ASSERT_EQ(mkfifo((t / "x.ozarn.ozrec").c_str(), 0644), 0);
  RunResult plain = run_ozarn({"-c", "-y", "in", "x.ozarn"}, t.path());
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("ozarn: x.ozarn.ozrec is not a regular file; left alone"), std::string::npos) << plain.err;
  RunResult asked = run_ozarn({"-c", "-y", "--recovery", "10", "in", "x.ozarn"}, t.path());
  EXPECT_EQ(asked.status, 2);
  EXPECT_NE(asked.err.find("ozarn: cannot write recovery record x.ozarn.ozrec: not a regular file\n"),
            std::string::npos)
      << asked.err;
  EXPECT_TRUE(fs::is_fifo(t / "x.ozarn.ozrec"));

  TempDir u;
  make_inputs(u);
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "10", "in", "x.ozarn"}, u.path()).status, 0);
  const Bytes archive = read_file(u / "x.ozarn"), record = read_file(u / "x.ozarn.ozrec");
  write_file(u / "in/b.txt", std::string("changed"));
  EXPECT_EQ(run_ozarn({"-c", "-n", "in", "x.ozarn"}, u.path()).status, 0);
  EXPECT_EQ(read_file(u / "x.ozarn"), archive);
  EXPECT_EQ(read_file(u / "x.ozarn.ozrec"), record);
}

// Damage inside an entry: -a refuses (nothing written), --heal puts the
// archive back byte for byte, then -a works and its record is valid.
TEST(RecordSequence, AppendRefusesDamageUntilHealed) {
  TempDir t;
  make_inputs(t);
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "20", "in", "x.ozarn"}, t.path()).status, 0);
  const Bytes made = read_file(t / "x.ozarn"), record = read_file(t / "x.ozarn.ozrec");
  const auto placed = ozarn_test::placed_entries(made);
  const auto a = std::find_if(placed.begin(), placed.end(), [](const auto& e) { return e.path == "in/a.bin"; });
  ASSERT_NE(a, placed.end());
  Bytes damaged = made;
  for (size_t i = 0; i < 2048; ++i) damaged[a->blob + 10000 + i] = static_cast<uint8_t>(i * 37);
  write_file(t / "x.ozarn", damaged);
  write_file(t / "new.txt", std::string(5000, 'n'));

  RunResult refused = run_ozarn({"-a", "x.ozarn", "new.txt"}, t.path());
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("run --heal x.ozarn first (nothing written)"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(t / "x.ozarn"), damaged);
  EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), record);
  RunResult protect = run_ozarn({"--protect", "x.ozarn"}, t.path());
  EXPECT_EQ(protect.status, 3);
  EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), record);

  RunResult heal = run_ozarn({"--heal", "x.ozarn"}, t.path());
  ASSERT_EQ(heal.status, 0) << heal.err;
  EXPECT_EQ(read_file(t / "x.ozarn"), made);
  EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), record);

  RunResult added = run_ozarn({"-a", "x.ozarn", "new.txt"}, t.path());
  ASSERT_EQ(added.status, 0) << added.err;
  const Bytes grown = read_file(t / "x.ozarn"), new_record = read_file(t / "x.ozarn.ozrec");
  EXPECT_EQ(recorded_size(new_record), grown.size());
  // The old entries stay where they were; the new one went over the end marker.
  EXPECT_TRUE(std::equal(made.begin() + 16, made.end() - 2, grown.begin() + 16));
  // The record is of the new archive: damage to it comes back as the inputs.
  Bytes again = grown;
  std::fill(again.begin() + static_cast<long>(a->blob), again.begin() + static_cast<long>(a->blob) + 1500, 0);
  write_file(t / "x.ozarn", again);
  ASSERT_EQ(run_ozarn({"--heal", "x.ozarn"}, t.path()).status, 0);
  EXPECT_EQ(read_file(t / "x.ozarn"), grown);
  const Extracted out = extract(t, "out");
  EXPECT_EQ(out.status, 0);
  for (const std::string& f : out.files) expect_same_file(t, "out/" + f, f);
}

// Damage BCH corrects still counts: --protect (no record yet) and -a with
// --recovery refuse it, and write nothing.
TEST(RecordSequence, ProtectRefusesAnArchiveThatNeedsCorrections) {
  TempDir t;
  make_inputs(t);
  ASSERT_EQ(run_ozarn({"-c", "in", "x.ozarn"}, t.path()).status, 0);
  const Bytes made = read_file(t / "x.ozarn");
  const auto placed = ozarn_test::placed_entries(made);
  Bytes damaged = made;
  damaged[placed[1].blob + 77] ^= 0x08;
  damaged[placed[2].blob + 5] ^= 0x80;
  write_file(t / "x.ozarn", damaged);
  ASSERT_EQ(run_ozarn({"-t", "x.ozarn"}, t.path()).status, 0);  // BCH corrects it in reading
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--protect", "x.ozarn"}, {"-a", "--recovery", "10", "x.ozarn", "in/b.txt"}}) {
    RunResult r = run_ozarn(args, t.path());
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_NE(r.err.find("ozarn: x.ozarn is damaged (0 headers, 2 BCH codewords corrected, 0 entries failing); run "
                         "--heal x.ozarn first (nothing written)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(ozarn_test::file_exists(t / "x.ozarn.ozrec"));
    EXPECT_EQ(read_file(t / "x.ozarn"), damaged);
  }
  ASSERT_EQ(run_ozarn({"--heal", "x.ozarn"}, t.path()).status, 0);
  EXPECT_EQ(read_file(t / "x.ozarn"), made);
  RunResult p = run_ozarn({"--protect", "x.ozarn"}, t.path());
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(recorded_size(read_file(t / "x.ozarn.ozrec")), made.size());
}

}  // namespace

namespace {

// A run that fails never leaves a new archive beside the old record: when
// the new archive cannot be written, both old files stay; when the old
// record cannot be removed, the new archive does not take the old one's
// place.
TEST(RecordSequence, AFailedRunKeepsTheOldArchiveWithItsRecord) {
  SKIP_ON_WINDOWS("a file-size limit");
  TempDir t;
  make_inputs(t);
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "20", "in", "x.ozarn"}, t.path()).status, 0);
  const Bytes archive = read_file(t / "x.ozarn"), record = read_file(t / "x.ozarn.ozrec");
  Bytes a = read_file(t / "in/a.bin");
  a[7] ^= 1;
  write_file(t / "in/a.bin", a);
  write_file(t / "more.bin", ozarn_test::random_bytes(30000, 14));
  {
    ozarn_test::FileSizeLimit limit(archive.size() / 2);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "-y", "in", "x.ozarn"}, {"-a", "x.ozarn", "more.bin"}}) {
      RunResult r = run_ozarn(args, t.path());
      EXPECT_EQ(r.status, 2) << args[0] << r.err;
      EXPECT_EQ(read_file(t / "x.ozarn"), archive) << args[0];
      EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), record) << args[0];
    }
  }
  if (ozarn_test::run_program("chattr", {"+i", t / "x.ozarn.ozrec"}).status != 0)
    GTEST_SKIP() << "no immutable files here";
  RunResult r = run_ozarn({"-c", "-y", "in", "x.ozarn"}, t.path());
  RunResult a2 = run_ozarn({"-a", "x.ozarn", "more.bin"}, t.path());
  ozarn_test::run_program("chattr", {"-i", t / "x.ozarn.ozrec"});
  for (const RunResult* run : {&r, &a2}) {
    EXPECT_EQ(run->status, 2);
    EXPECT_NE(run->err.find("ozarn: cannot remove the old recovery record x.ozarn.ozrec: "), std::string::npos)
        << run->err;
  }
  EXPECT_EQ(read_file(t / "x.ozarn"), archive);
  EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), record);
  EXPECT_TRUE(ozarn_test::temp_files(t.path()).empty());
}

}  // namespace
