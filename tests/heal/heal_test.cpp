// --heal as a user runs it: archives made by the program, real damage
// (bit flips in payloads and headers, a flipped path bit, garbage and zeroed
// runs), and every result checked against the original archive's bytes, the
// original input files and an independent reader of the archive layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/archive_check.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using ozarn_test::PlacedEntry;
using ozarn_test::read_file;
using ozarn_test::RunResult;
using ozarn_test::run_ozarn;
using ozarn_test::TempDir;
using ozarn_test::write_file;
using Bytes = std::vector<uint8_t>;

// Three files (text, incompressible, text) in in/, archived once with a
// record of 20 %.
class Heal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ozarn_test::make_dir(*dir_ / "in");
    write_file(*dir_ / "in/notes.txt", ozarn_test::text_bytes(30000, 1));
    write_file(*dir_ / "in/noise.bin", ozarn_test::random_bytes(60000, 2));
    write_file(*dir_ / "in/zlast.txt", ozarn_test::text_bytes(20000, 3));
    RunResult c = run_ozarn({"-c", "--recovery", "20", "in", "a.ozarn"}, dir_->path());
    ASSERT_EQ(c.status, 0) << c.err;
    archive_ = new Bytes(read_file(*dir_ / "a.ozarn"));
    record_ = new Bytes(read_file(*dir_ / "a.ozarn.ozrec"));
  }
  static void TearDownTestSuite() {
    delete archive_;
    delete record_;
    delete dir_;
  }

  static const PlacedEntry& entry(const std::string& path) {
    static std::vector<PlacedEntry> placed = ozarn_test::placed_entries(*archive_);
    for (const PlacedEntry& e : placed)
      if (e.path == path) return e;
    ADD_FAILURE() << "no entry " << path;
    return placed.front();
  }

  // The archive (damaged) and, when asked, its record in a fresh directory.
  static void place(const TempDir& t, const Bytes& archive, bool with_record) {
    ozarn_test::damage_file(t / "x.ozarn", archive, *dir_ / "a.ozarn");
    if (with_record) write_file(t / "x.ozarn.ozrec", *record_);
  }
  // Every input file comes back from the archive byte for byte.
  static void expect_original_files(const TempDir& t) {
    RunResult d = run_ozarn({"-d", "-y", "x.ozarn", "out"}, t.path());
    ASSERT_EQ(d.status, 0) << d.err;
    for (const char* name : {"in/notes.txt", "in/noise.bin", "in/zlast.txt"})
      EXPECT_EQ(read_file(t / ("out/" + std::string(name))), read_file(*dir_ / name)) << name;
  }
  static void expect_nothing_left_over(const TempDir& t) {
    EXPECT_TRUE(ozarn_test::temp_files(t.path()).empty());
  }

  static TempDir* dir_;
  static Bytes* archive_;
  static Bytes* record_;
};
TempDir* Heal::dir_ = nullptr;
Bytes* Heal::archive_ = nullptr;
Bytes* Heal::record_ = nullptr;

void flip(Bytes& b, uint64_t at, int bit) { b[at] ^= static_cast<uint8_t>(1u << bit); }
void fill(Bytes& b, uint64_t at, uint64_t n, uint8_t v) {
  std::fill(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min<uint64_t>(b.size(), at + n)), v);
}

struct HealCase {
  const char* name;
  bool with_record;
  std::function<void(Bytes&)> damage;
  const char* says;  // on standard output
};

// Damage the archive's own codes or its record put right: healed to the
// very bytes it was made with, the record still valid.
TEST_F(Heal, PutsBackTheArchiveAsItWasMade) {
  const std::vector<HealCase> cases = {
      {"bit flips in one codeword, no record", false,
       [](Bytes& a) {
         const uint64_t at = entry("in/noise.bin").blob + 100;
         flip(a, at, 1), flip(a, at + 7, 4), flip(a, at + 31, 7);
       },
       "1 BCH codewords put right"},
      {"one flipped bit in a header, no record", false,
       [](Bytes& a) { flip(a, entry("in/zlast.txt").header + 70, 2); },  // the modification time
       "1 entry headers and 0 BCH codewords put right"},
      {"two flipped bits in a header, no record", false,
       [](Bytes& a) { flip(a, entry("in/notes.txt").header + 8, 0), flip(a, entry("in/notes.txt").header + 40, 5); },
       "1 entry headers and 0 BCH codewords put right"},
      {"flips in a header and in a payload, no record", false,
       [](Bytes& a) { flip(a, entry("in/noise.bin").header + 33, 3), flip(a, entry("in/zlast.txt").blob + 10, 0); },
       "1 entry headers and 1 BCH codewords put right"},
      {"a flipped path bit (no checksum covers it)", true,
       [](Bytes& a) { flip(a, entry("in/notes.txt").header + 80 + 3, 0); }, "from the record"},
      {"2 KiB of garbage inside an entry", true, [](Bytes& a) { fill(a, entry("in/noise.bin").blob + 20000, 2048, 0x5a); },
       "from the record"},
      {"a zeroed sector and bit flips elsewhere", true,
       [](Bytes& a) {
         fill(a, entry("in/notes.txt").blob, 512, 0);
         flip(a, entry("in/noise.bin").blob + 5000, 6);
       },
       "from the record"},
      {"a cut tail", true, [](Bytes& a) { a.resize(a.size() - 700); }, "from the record"},
      {"flipped bits in the archive header (magic, count)", true,
       [](Bytes& a) { flip(a, 1, 3), flip(a, 6, 0); }, "from the record"},
  };
  for (const HealCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Bytes damaged = *archive_;
    c.damage(damaged);
    ASSERT_NE(damaged, *archive_);
    place(t, damaged, c.with_record);
    RunResult h = run_ozarn({"--heal", "x.ozarn"}, t.path());
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find("ozarn: healed x.ozarn: "), std::string::npos) << h.out;
    EXPECT_NE(h.out.find(c.says), std::string::npos) << h.out;
    EXPECT_EQ(read_file(t / "x.ozarn"), *archive_);
    if (c.with_record) {
      EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), *record_);
    }
#ifndef _WIN32  // the independent checker runs the host's lzip
    ozarn_test::CheckedArchive checked;
    EXPECT_EQ(ozarn_test::check_archive(t / "x.ozarn", checked), "");
#endif
    expect_original_files(t);
    expect_nothing_left_over(t);
    // Healed once, nothing is left to heal, and -t has nothing to correct.
    RunResult again = run_ozarn({"--heal", "x.ozarn"}, t.path());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "ozarn: x.ozarn is intact; nothing to heal\n");
    RunResult test = run_ozarn({"-t", "x.ozarn"}, t.path());
    EXPECT_EQ(test.status, 0);
    EXPECT_EQ(test.out.find("corrected"), std::string::npos) << test.out;
    EXPECT_EQ(test.out.find("damaged blocks"), std::string::npos) << test.out;
  }
}

// Damage nothing can put back exactly: reported, the archive (and record)
// left byte for byte as they were, status 3.
TEST_F(Heal, LeavesWhatItCannotRestoreAsItWas) {
  const std::vector<HealCase> cases = {
      {"zeroed run beyond the record", true, [](Bytes& a) { fill(a, entry("in/noise.bin").blob, 40000, 0); }, ""},
      {"zeroed sector without a record", false, [](Bytes& a) { fill(a, entry("in/noise.bin").blob + 3000, 600, 0); },
       ""},
      {"garbage over a header without a record", false,
       [](Bytes& a) { fill(a, entry("in/noise.bin").header + 4, 20, 0xff); }, ""},
      {"a zeroed entry header (it reads as the end marker), no record", false,
       [](Bytes& a) { fill(a, entry("in/noise.bin").header, 80, 0); }, ""},
      {"healable flips beside damage beyond BCH, no record", false,
       [](Bytes& a) {
         flip(a, entry("in/notes.txt").blob + 50, 3);
         fill(a, entry("in/noise.bin").blob + 3000, 600, 0);
       },
       ""},
  };
  for (const HealCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Bytes damaged = *archive_;
    c.damage(damaged);
    place(t, damaged, c.with_record);
    RunResult h = run_ozarn({"--heal", "x.ozarn"}, t.path());
    EXPECT_EQ(h.status, 3) << h.out << h.err;
    EXPECT_NE(h.err.find("ozarn: x.ozarn cannot be healed completely; it is left as it was\n"), std::string::npos)
        << h.err;
    EXPECT_EQ(read_file(t / "x.ozarn"), damaged);
    if (c.with_record) {
      EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), *record_);
    }
    expect_nothing_left_over(t);
  }
}

TEST_F(Heal, NamesTheEntriesItCannotRestore) {
  TempDir t;
  Bytes damaged = *archive_;
  fill(damaged, entry("in/noise.bin").blob + 3000, 600, 0);
  place(t, damaged, false);
  RunResult h = run_ozarn({"--heal", "x.ozarn"}, t.path());
  EXPECT_EQ(h.status, 3);
  EXPECT_NE(h.err.find("ozarn: x.ozarn: entry in/noise.bin at offset " + std::to_string(entry("in/noise.bin").header) +
                       ": BCH codewords damaged beyond correction\n"),
            std::string::npos)
      << h.err;
}

// A record of an earlier state of the archive must never turn the archive
// back into that state: the archive below was made again from changed
// files (same sizes), and the old record put beside it as older versions
// left it.
TEST_F(Heal, NeverTurnsAChangedArchiveBackWithAnOldRecord) {
  SKIP_ON_WINDOWS("directory times set through std::filesystem");
  TempDir t;
  ozarn_test::make_dir(t / "in");
  Bytes noise = read_file(*dir_ / "in/noise.bin");
  noise[100] ^= 0x20;  // same size, other contents (stored as it is: the same size in the archive)
  write_file(t / "in/noise.bin", noise);
  write_file(t / "in/notes.txt", read_file(*dir_ / "in/notes.txt"));
  write_file(t / "in/zlast.txt", read_file(*dir_ / "in/zlast.txt"));
  // Every other header as before: the same times.
  for (const char* name : {"in/notes.txt", "in/noise.bin", "in/zlast.txt", "in"})
    fs::last_write_time(t / name, fs::last_write_time(*dir_ / name));
  ASSERT_EQ(run_ozarn({"-c", "in", "x.ozarn"}, t.path()).status, 0);
  const Bytes fresh = read_file(t / "x.ozarn");
  ASSERT_EQ(fresh.size(), archive_->size());
  write_file(t / "x.ozarn.ozrec", *record_);
  RunResult h = run_ozarn({"--heal", "x.ozarn"}, t.path());
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.err.find("has changed since its recovery record x.ozarn.ozrec was made (entry in/noise.bin differs)"),
            std::string::npos)
      << h.err;
  EXPECT_EQ(read_file(t / "x.ozarn"), fresh);
  ozarn_test::CheckedArchive checked;
  ASSERT_EQ(ozarn_test::check_archive(t / "x.ozarn", checked), "");
  for (const ozarn_test::CheckedEntry& e : checked.entries) {
    if (e.path == "in/noise.bin") {
      EXPECT_EQ(e.data, noise);
    }
  }
}

TEST_F(Heal, AFailedWriteLeavesTheArchiveAsItWas) {
  SKIP_ON_WINDOWS("a file-size limit (the Windows tests make the replacing fail instead)");
  for (const bool with_record : {false, true}) {
    SCOPED_TRACE(with_record ? "from the record" : "by BCH");
    TempDir t;
    Bytes damaged = *archive_;
    if (with_record)
      fill(damaged, entry("in/noise.bin").blob + 20000, 2048, 0x5a);
    else
      flip(damaged, entry("in/noise.bin").blob + 100, 1);
    place(t, damaged, with_record);
    ozarn_test::FileSizeLimit limit(damaged.size() / 2);
    RunResult h = run_ozarn({"--heal", "x.ozarn"}, t.path(), "", {"TMPDIR=" + t.path()});
    EXPECT_EQ(h.status, 2) << h.err;
    EXPECT_NE(h.err.find("ozarn: cannot replace x.ozarn: "), std::string::npos) << h.err;
    EXPECT_EQ(read_file(t / "x.ozarn"), damaged);
    if (with_record) {
      EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), *record_);
    }
    expect_nothing_left_over(t);
  }
}

TEST_F(Heal, ArgumentsAndFilesItRefuses) {
  SKIP_ON_WINDOWS("a FIFO");
  TempDir t;
  place(t, *archive_, false);
  EXPECT_EQ(run_ozarn({"--heal"}, t.path()).status, 1);
  RunResult two = run_ozarn({"--heal", "x.ozarn", "y.ozarn"}, t.path());
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err.rfind("ozarn: --heal needs exactly one archive\n", 0), 0u) << two.err;
  EXPECT_EQ(run_ozarn({"--heal", "--recovery", "5", "x.ozarn"}, t.path()).status, 1);
  RunResult missing = run_ozarn({"--heal", "none.ozarn"}, t.path());
  EXPECT_EQ(missing.status, 2);
  ASSERT_EQ(mkfifo((t / "fifo.ozarn").c_str(), 0644), 0);
  RunResult fifo = run_ozarn({"--heal", "fifo.ozarn"}, t.path());
  EXPECT_EQ(fifo.status, 2);
  EXPECT_EQ(fifo.err, "ozarn: fifo.ozarn is not a regular file\n");
  // A FIFO where the record would be is never opened (that would hang).
  ASSERT_EQ(mkfifo((t / "x.ozarn.ozrec").c_str(), 0644), 0);
  RunResult beside = run_ozarn({"--heal", "x.ozarn"}, t.path());
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_TRUE(fs::is_fifo(t / "x.ozarn.ozrec"));
}

// Through a symbolic link the file is healed and the link stays.
TEST_F(Heal, HealsTheFileALinkNames) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  TempDir t;
  Bytes damaged = *archive_;
  flip(damaged, entry("in/noise.bin").blob + 100, 1);
  place(t, damaged, false);
  fs::create_symlink("x.ozarn", t / "link.ozarn");
  RunResult h = run_ozarn({"--heal", "link.ozarn"}, t.path());
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_TRUE(fs::is_symlink(t / "link.ozarn"));
  EXPECT_EQ(read_file(t / "x.ozarn"), *archive_);
}

}  // namespace

namespace {

// One flipped bit renames in/f2.txt to in/f3.txt, a name the archive holds
// already; no checksum covers a stored path, so only the record tells.
TEST(HealPaths, ARenamedPathNeedsTheRecord) {
  TempDir t;
  ozarn_test::make_dir(t / "in");
  for (const char* name : {"in/f1.txt", "in/f2.txt", "in/f3.txt", "in/f4.txt"})
    write_file(t / name, ozarn_test::text_bytes(3000, static_cast<uint32_t>(name[4])));
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "20", "in", "x.ozarn"}, t.path()).status, 0);
  const Bytes made = read_file(t / "x.ozarn"), record = read_file(t / "x.ozarn.ozrec");
  const auto placed = ozarn_test::placed_entries(made);
  const auto f2 = std::find_if(placed.begin(), placed.end(), [](const PlacedEntry& e) { return e.path == "in/f2.txt"; });
  ASSERT_NE(f2, placed.end());
  Bytes damaged = made;
  damaged[f2->header + 80 + 4] ^= 0x01;  // '2' -> '3'
  ozarn_test::damage_file(t / "x.ozarn", damaged);

  fs::rename(t / "x.ozarn.ozrec", t / "kept.ozrec");
  RunResult alone = run_ozarn({"--heal", "x.ozarn"}, t.path());
  EXPECT_EQ(alone.status, 3);
  // The second entry of that name is the one named (the first may be the damaged one).
  EXPECT_NE(alone.err.find("entry in/f3.txt at offset " + std::to_string((f2 + 1)->header) +
                           ": path stored twice (damaged where no checksum covers it)"),
            std::string::npos)
      << alone.err;
  EXPECT_EQ(read_file(t / "x.ozarn"), damaged);

  fs::rename(t / "kept.ozrec", t / "x.ozarn.ozrec");
  RunResult healed = run_ozarn({"--heal", "x.ozarn"}, t.path());
  EXPECT_EQ(healed.status, 0) << healed.err;
  EXPECT_EQ(read_file(t / "x.ozarn"), made);
  EXPECT_EQ(read_file(t / "x.ozarn.ozrec"), record);
  RunResult d = run_ozarn({"-d", "x.ozarn", "out"}, t.path());
  EXPECT_EQ(d.status, 0);
  for (const char* name : {"in/f1.txt", "in/f2.txt", "in/f3.txt", "in/f4.txt"})
    EXPECT_EQ(read_file(t / ("out/" + std::string(name))), read_file(t / name)) << name;
}

}  // namespace
