// Sequences users run that end with another archive of the same size in the
// place of one that has a recovery record: the archive is copied over the
// old one, and the old one's record stays beside it.  The record belongs to
// the old archive, so what -d gives and what --heal leaves must be the new
// archive's own files and bytes: never the old files back, never the new
// archive turned back into the old one.  Checked against the input files of
// the second archive and the bytes of the archive as copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using ozarn_test::read_file;
using ozarn_test::RunResult;
using ozarn_test::run_ozarn;
using ozarn_test::TempDir;
using ozarn_test::write_file;
using Bytes = std::vector<uint8_t>;

struct Sequence {
  const char* name;
  const char* known_fault;  // non-empty: the sequence still fails this way
  // Makes first/ and second/, one file each: the archive of the first gets
  // a record, the archive of the second (of the same size) is copied over it.
  void (*inputs)(const TempDir&);
};

void two_files(const TempDir& t, const std::string& first_name, const std::string& second_name, const Bytes& second_data) {
  ozarn_test::make_dir(t / "first");
  ozarn_test::make_dir(t / "second");
  write_file(t / ("first/" + first_name), ozarn_test::random_bytes(30000, 7));
  write_file(t / ("second/" + second_name), second_data);
  // One modification time for every input, as cp -p, tar or rsync -t leave it.
  const fs::file_time_type when = fs::last_write_time(t / ("first/" + first_name));
  fs::last_write_time(t / ("second/" + second_name), when);
}

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

const std::vector<Sequence> kSequences = {
    {"one byte of a file changed", "",
     [](const TempDir& t) {
       Bytes b = ozarn_test::random_bytes(30000, 7);
       b[12345] ^= 0x10;
       two_files(t, "alpha.bin", "alpha.bin", b);
     }},
    {"a file renamed to a name of the same length", "",
     [](const TempDir& t) {
       // The directory is not part of the archive (the file is given), so
       // only the stored name differs.
       two_files(t, "alpha.bin", "bravo.bin", ozarn_test::random_bytes(30000, 7));
     }},
};

// Each sequence: -c first/'s file with --recovery, -c second/'s file, cp
// the second over the first keeping the first's record; then -d and --heal.
class OtherArchiveOverOne : public ::testing::TestWithParam<Sequence> {};

TEST_P(OtherArchiveOverOne, NeverGivesBackTheOldArchive) {
  SKIP_ON_WINDOWS("std::filesystem::copy_file over an existing file, which fails under mingw");
  const Sequence& s = GetParam();
  if (*s.known_fault) GTEST_SKIP() << "known fault: " << s.known_fault;
  TempDir t;
  s.inputs(t);
  std::vector<std::string> first_files, second_files;
  for (const auto& e : fs::directory_iterator(t / "first")) first_files.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(t / "second")) second_files.push_back(e.path().filename().string());
  std::sort(first_files.begin(), first_files.end());
  std::sort(second_files.begin(), second_files.end());
  ASSERT_EQ(first_files.size(), 1u);
  ASSERT_EQ(second_files.size(), 1u);
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "10", first_files[0], t / "x.ozarn"}, t / "first").status, 0);
  ASSERT_EQ(run_ozarn({"-c", second_files[0], t / "y.ozarn"}, t / "second").status, 0);
  const Bytes second = read_file(t / "y.ozarn");
  ASSERT_EQ(read_file(t / "x.ozarn").size(), second.size()) << "the sequence must give archives of one size";
  ASSERT_NE(read_file(t / "x.ozarn"), second);
  fs::copy_file(t / "y.ozarn", t / "x.ozarn", fs::copy_options::overwrite_existing);

  // -d: the second archive's files, each as it was given, and nothing else.
  ozarn_test::make_dir(t / "out");
  RunResult d = run_ozarn({"-d", "x.ozarn", "out"}, t.path());
  std::vector<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(t / "out"))
    if (e.is_regular_file()) {
      got.push_back(fs::relative(e.path(), t / "out").string());
    }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(got, second_files) << d.out << d.err;
  for (const std::string& f : got) {
    if (fs::exists(t / ("second/" + f))) {
      EXPECT_EQ(read_file(t / ("out/" + f)), read_file(t / ("second/" + f))) << f;
    }
  }

  // --heal: either the archive is left byte for byte as copied (nothing to
  // heal, or the record refused), never rewritten into the first one.
  RunResult h = run_ozarn({"--heal", "x.ozarn"}, t.path());
  EXPECT_EQ(read_file(t / "x.ozarn"), second) << "status " << h.status << "\n" << h.out << h.err;
}

INSTANTIATE_TEST_SUITE_P(UserCampaign, OtherArchiveOverOne, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& i) { return std::to_string(i.index); });


// --heal with a record whose parity is one block: damage the program puts
// right by other means (a header bit its CRC-32 names) next to damage only
// the record restores (a bit of a stored name).  Healed means byte for byte
// the archive as made; anything short of that leaves the damaged archive as
// it was, with status 3.
struct HealCase {
  const char* name;
  const char* known_fault;
  // Bits flipped (0x40), at offsets from the stored name "f04_a.bin", or from
  // "x.txt" where from_x says so (negative: in the header before it).
  std::vector<long> flips;
  std::vector<bool> from_x;
};

void PrintTo(const HealCase& c, std::ostream* os) { *os << c.name; }

class HealNamesNextToOtherDamage : public ::testing::TestWithParam<HealCase> {};

TEST_P(HealNamesNextToOtherDamage, HealedMeansAsMade) {
  const HealCase& c = GetParam();
  if (*c.known_fault) GTEST_SKIP() << "known fault: " << c.known_fault;
  TempDir t;
  ozarn_test::make_dir(t / "d");
  write_file(t / "d/f04_a.bin", ozarn_test::random_bytes(3000, 21));
  write_file(t / "d/x.txt", Bytes{'h', 'i', '\n'});
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "10", "d", "a.ozarn"}, t.path()).status, 0);
  const Bytes made = read_file(t / "a.ozarn");
  auto find = [&](const std::string& s) {
    auto it = std::search(made.begin(), made.end(), s.begin(), s.end());
    EXPECT_NE(it, made.end()) << s;
    return static_cast<long>(it - made.begin());
  };
  const long name_at = find("f04_a.bin"), last_at = find("x.txt");
  Bytes damaged = made;
  for (size_t i = 0; i < c.flips.size(); ++i) {
    const long at = (c.from_x[i] ? last_at : name_at) + c.flips[i];
    ASSERT_GE(at, 0);
    ASSERT_LT(static_cast<size_t>(at), damaged.size());
    damaged[static_cast<size_t>(at)] ^= 0x40;
  }
  ozarn_test::damage_file(t / "a.ozarn", damaged);
  RunResult h = run_ozarn({"--heal", "a.ozarn"}, t.path());
  const Bytes now = read_file(t / "a.ozarn");
  if (h.status == 0) {
    EXPECT_EQ(now, made) << "healed (status 0) but not as made:\n" << h.out << h.err;
  } else {
    EXPECT_EQ(h.status, 3) << h.out << h.err;
    EXPECT_EQ(now, damaged) << "a heal that failed changed the archive";
  }
}

const std::vector<HealCase> kHealCases = {
    {"a bit of a stored name", "", {2}, {false}},
    {"a bit of a stored name and a bit of the last header",
     "",
     {2, -49},
     {false, true}},
    {"a bit of a stored name, a bit of the payload and a bit of the last header (more damaged blocks than parity)",
     "",
     {2, 1000, -49},
     {false, false, true}},
};

INSTANTIATE_TEST_SUITE_P(UserCampaign, HealNamesNextToOtherDamage, ::testing::ValuesIn(kHealCases),
                         [](const ::testing::TestParamInfo<HealCase>& i) { return std::to_string(i.index); });

// More damaged blocks than the record's parity, where the archive's own codes
// put one of them right (a header flip its CRC-32 corrects): the record must
// restore the rest over the corrected bytes, and where it still cannot, the
// archive stays as it was (status 3), never "healed" with a name still wrong.
struct CodesThenRecordCase {
  const char* name;
  std::vector<std::string> names_hit;  // stored names with a bit flipped (0x40 at +1)
  bool healed;
};

class HealCodesThenRecord : public ::testing::TestWithParam<CodesThenRecordCase> {};

TEST_P(HealCodesThenRecord, HealedOnlyAsMade) {
  const CodesThenRecordCase& c = GetParam();
  TempDir t;
  ozarn_test::make_dir(t / "d");
  write_file(t / "d/a.bin", ozarn_test::random_bytes(3000, 61));
  write_file(t / "d/b.bin", ozarn_test::random_bytes(3000, 62));
  write_file(t / "d/e.bin", ozarn_test::random_bytes(3000, 63));
  write_file(t / "d/c.txt", Bytes{'h', 'i', '\n'});
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "1", "d", "a.ozarn"}, t.path()).status, 0);
  const Bytes made = read_file(t / "a.ozarn");
  auto find = [&](const std::string& s) {
    auto it = std::search(made.begin(), made.end(), s.begin(), s.end());
    EXPECT_NE(it, made.end()) << s;
    return static_cast<size_t>(it - made.begin());
  };
  Bytes damaged = made;
  for (const std::string& n : c.names_hit) damaged[find(n) + 1] ^= 0x40;
  damaged[find("c.txt") - 49] ^= 0x01;  // the last entry's header, which its CRC-32 corrects
  ozarn_test::damage_file(t / "a.ozarn", damaged);
  RunResult h = run_ozarn({"--heal", "a.ozarn"}, t.path());
  // Every line names the archive, never the staged copy it was healed in.
  EXPECT_EQ((h.out + h.err).find(".ozarn-tmp"), std::string::npos) << h.out << h.err;
  if (c.healed) {
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_EQ(read_file(t / "a.ozarn"), made) << h.out << h.err;
  } else {
    EXPECT_EQ(h.status, 3) << h.out << h.err;
    EXPECT_EQ(read_file(t / "a.ozarn"), damaged) << h.out << h.err;
  }
  for (const auto& e : fs::directory_iterator(t.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".ozarn-tmp", 0), std::string::npos) << e.path();
}

const std::vector<CodesThenRecordCase> kCodesThenRecordCases = {
    {"two names the record restores once the header is corrected", {"a.bin", "b.bin"}, true},
    {"three names, more than the record restores", {"a.bin", "b.bin", "e.bin"}, false},
};

INSTANTIATE_TEST_SUITE_P(UserCampaign, HealCodesThenRecord, ::testing::ValuesIn(kCodesThenRecordCases),
                         [](const ::testing::TestParamInfo<CodesThenRecordCase>& i) {
                           return std::to_string(i.index);
                         });

// The last file of a directory deleted and the archive made again elsewhere,
// then copied over the old one (the old record kept; the directory's time as
// it was, as tar or rsync -t leave it): the new archive is shorter, and what
// it lacks is the deleted file, not a cut tail.
TEST(UserCampaign, ACopiedShorterArchiveDoesNotGetItsDeletedFileBack) {
  SKIP_ON_WINDOWS("directory times set through std::filesystem");
  // As copied, and with zeros after it as some copies and media leave them.
  for (size_t pad : {size_t{0}, size_t{1}, size_t{511}}) {
    SCOPED_TRACE("zero bytes after the copy: " + std::to_string(pad));
    TempDir t;
    ozarn_test::make_dir(t / "d");
    write_file(t / "d/a.bin", ozarn_test::random_bytes(3000, 31));
    write_file(t / "d/b.txt", ozarn_test::text_bytes(13, 32));
    const fs::file_time_type when = fs::last_write_time(t / "d/a.bin");
    fs::last_write_time(t / "d/b.txt", when);
    fs::last_write_time(t / "d", when);
    ASSERT_EQ(run_ozarn({"-c", "--recovery", "20", "d", "a.ozarn"}, t.path()).status, 0);
    fs::remove(t / "d/b.txt");
    fs::last_write_time(t / "d", when);
    ASSERT_EQ(run_ozarn({"-c", "d", "b.ozarn"}, t.path()).status, 0);
    Bytes second = read_file(t / "b.ozarn");
    second.insert(second.end(), pad, uint8_t{0});
    write_file(t / "a.ozarn", second);
    ozarn_test::make_dir(t / "out");
    RunResult d = run_ozarn({"-d", "a.ozarn", "out"}, t.path());
    // The archive read as it is, as it would be without any record.
    write_file(t / "c.ozarn", second);
    ozarn_test::make_dir(t / "plain");
    EXPECT_EQ(d.status, run_ozarn({"-d", "c.ozarn", "plain"}, t.path()).status) << d.out << d.err;
    if (pad == 0) {
      EXPECT_EQ(d.status, 0) << d.out << d.err;
    }
    EXPECT_EQ(read_file(t / "out/d/a.bin"), read_file(t / "d/a.bin"));
    EXPECT_FALSE(fs::exists(t / "out/d/b.txt")) << d.out << d.err;
    EXPECT_EQ(d.err.find("is cut"), std::string::npos) << d.err;
    RunResult h = run_ozarn({"--heal", "a.ozarn"}, t.path());
    EXPECT_EQ(read_file(t / "a.ozarn"), second) << "status " << h.status << "\n" << h.out << h.err;
  }
}

// A lost first sector (read as zeros) takes the archive header and the first
// entry; salvage still owes the user every entry after it.
TEST(UserCampaign, SalvageAfterALostFirstSectorRecoversTheEntriesBeyondIt) {
  TempDir t;
  ozarn_test::make_dir(t / "d");
  for (int i = 1; i <= 4; ++i)
    write_file(t / ("d/f" + std::to_string(i) + ".bin"), ozarn_test::random_bytes(5000, 40 + i));
  ASSERT_EQ(run_ozarn({"-c", "d", "a.ozarn"}, t.path()).status, 0);
  Bytes damaged = read_file(t / "a.ozarn");
  std::fill(damaged.begin(), damaged.begin() + 512, uint8_t{0});
  write_file(t / "a.ozarn", damaged);
  RunResult r = run_ozarn({"-r", "a.ozarn", "-o", "rr"}, t.path());
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  for (int i = 2; i <= 4; ++i) {
    const std::string f = "d/f" + std::to_string(i) + ".bin";
    ASSERT_TRUE(fs::exists(t / ("rr/" + f))) << f << "\n" << r.out << r.err;
    EXPECT_EQ(read_file(t / ("rr/" + f)), read_file(t / f)) << f;
  }
}

// Zeros appended to an archive with a record (a copy padded to a sector):
// -t calls the file damaged and names --heal; --heal must then put it back
// as made, or say why not with status 3.
TEST(UserCampaign, HealTakesOffZerosTheReadersCallDamage) {
  TempDir t;
  ozarn_test::make_dir(t / "d");
  write_file(t / "d/f.bin", ozarn_test::random_bytes(20000, 51));
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "20", "d", "a.ozarn"}, t.path()).status, 0);
  const Bytes made = read_file(t / "a.ozarn");
  Bytes padded = made;
  padded.resize(made.size() + 511, 0);
  write_file(t / "a.ozarn", padded);
  RunResult h = run_ozarn({"--heal", "a.ozarn"}, t.path());
  if (h.status == 0) {
    EXPECT_EQ(read_file(t / "a.ozarn"), made) << h.out << h.err;
  } else {
    EXPECT_EQ(h.status, 3) << h.out << h.err;
  }
  EXPECT_EQ(run_ozarn({"--protect", "a.ozarn"}, t.path()).status, 0);
}

}  // namespace
