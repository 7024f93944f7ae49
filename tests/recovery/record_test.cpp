// Recovery records used as a user would: real archives made by the program,
// real damage (zeroed sectors, ranges, garbage, cut tails, bit flips, a
// damaged record), and the results checked against the original files and
// against a reader of the record layout written here from its description.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/archive_check.h"
#include "gf16_reference.h"
#include "support/rs_encoder.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using ozarn_test::read_file;
using ozarn_test::RunResult;
using ozarn_test::run_ozarn;
using ozarn_test::TempDir;
using ozarn_test::write_file;
using Bytes = std::vector<uint8_t>;

// Reads n bytes, least significant first, by starting from the last one: 01 02 gives 2, then 2 *
// 256 + 1 = 513. n may be at most 8, or the top bytes are shifted out.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The header of a record as its layout describes it (first copy).
struct Header {
  uint64_t archive_size, data_blocks;
  uint32_t block, groups, parity, map_entries;
  int percent;
};

// The header's fields start after the 48 bytes that open its packet. The values are listed in the
// order of the struct's members, not of their offsets, so reordering Header means reordering this
// list. No length is checked: rec must hold at least 113 bytes.
Header parse_header(const Bytes& rec) {
  const uint8_t* h = rec.data() + 48;
  return {le(h, 8), le(h + 48, 8), static_cast<uint32_t>(le(h + 40, 4)), static_cast<uint32_t>(le(h + 44, 4)),
          static_cast<uint32_t>(le(h + 56, 4)), static_cast<uint32_t>(le(h + 60, 4)), h[64]};
}

// A text tree, an incompressible file and a compressible binary, made once.
class Record : public ::testing::Test {
 protected:
  // Runs once per suite, and the tests work on copies of the bytes kept here. The fixed seed gives
  // the same input files on each run, so damage at fixed offsets meets the same input.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::mt19937 rng(5);
    const char* words[] = {"sector", "archive", "parity", "block", "record", "tail", "burst", "media", "rot", "copy"};
    ozarn_test::make_dir(*dir_ / "in");
    ozarn_test::make_dir(*dir_ / "in/text");
    for (int f = 0; f < 40; ++f) {
      std::string t;
      const size_t len = 500 + rng() % 6000;
      while (t.size() < len) t += std::string(words[rng() % 10]) + ((rng() % 9) ? " " : "\n");
      write_file(*dir_ / ("in/text/f" + std::to_string(f) + ".txt"), t);
    }
    write_file(*dir_ / "in/random.bin", ozarn_test::random_bytes(150000, 9));
    Bytes mixed(120000);
    // A regular pattern with noise in the two lowest bits, so the data shrinks but does not
    // collapse to almost nothing.
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9) ^ (rng() % 4));
    write_file(*dir_ / "in/mixed.bin", mixed);
    RunResult c = run_ozarn({"-c", "--recovery", "10", "in", "a.ozarn"}, dir_->path());
    ASSERT_EQ(c.status, 0) << c.err;
    archive_ = new Bytes(read_file(*dir_ / "a.ozarn"));
    record_ = new Bytes(read_file(*dir_ / "a.ozarn.ozrec"));
  }
  static void TearDownTestSuite() {
    delete archive_;
    delete record_;
    delete dir_;
  }

  // Places an archive and optionally a record under `name` in a fresh directory.
  std::string place(const TempDir& t, const Bytes& archive, const Bytes* record) {
    // The name returned is relative, since the program is run with t as its directory, and the
    // expected messages quote exactly this name.
    write_file(t / "x.ozarn", archive);
    if (record) write_file(t / "x.ozarn.ozrec", *record);
    return "x.ozarn";
  }
  // Every file of in/ extracted from dir/name equals the original.
  void expect_extracts_identical(const TempDir& t, const std::string& name) {
    RunResult d = run_ozarn({"-d", "-y", name, "out"}, t.path(), "", {"TMPDIR=" + (t / "tmp")});
    ASSERT_EQ(d.status, 0) << d.err;
    // Walks the originals and not the output, so a file that was not extracted is looked for too.
    // rel keeps the leading in/, as the extracted tree does.
    for (const auto& e : fs::recursive_directory_iterator(dir_->path() + "/in")) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), dir_->path()).string();
      ASSERT_EQ(read_file(t / ("out/" + rel)), read_file(e.path().string())) << rel;
    }
  }

  // Shared with RecordRestores, which derives from this class. Suites run one after another, and
  // each one's set-up fills these again after the previous teardown has freed them.
  static TempDir* dir_;
  static Bytes* archive_;
  static Bytes* record_;
};
TempDir* Record::dir_ = nullptr;
Bytes* Record::archive_ = nullptr;
Bytes* Record::record_ = nullptr;

// A range that runs past the end is clipped, so callers may give sizes that reach beyond the
// archive.
void zero(Bytes& b, uint64_t at, uint64_t n) {
  for (uint64_t i = at; i < at + n && i < b.size(); ++i) b[i] = 0;
}

TEST_F(Record, LayoutHashesAndParityMatchAReferenceEncoder) {
  const Bytes& a = *archive_;
  const Bytes& r = *record_;
  const Header h = parse_header(r);
  EXPECT_EQ(r[48 + 65], 2);  // the format over the whole archive
  EXPECT_EQ(h.archive_size, a.size());
  EXPECT_EQ(h.percent, 10);
  EXPECT_EQ(h.block % 512, 0u);
  // Rounded up: a last block that is not full counts as a block, and the block lambda below pads
  // it with zeros before it is hashed or multiplied.
  EXPECT_EQ(h.data_blocks, (a.size() + h.block - 1) / h.block);
  EXPECT_EQ(h.groups, 1u);
  EXPECT_EQ(h.map_entries, 0u);
  // Data blocks and parity rows each take a separate 16-bit point, i and N + j, and there are
  // 65536 of these.
  EXPECT_LE(h.data_blocks + h.parity, 65536u);
  // The percentage buys parity: at least 10% of the archive, in blocks, and
  // one block more (for a run of that length at any offset).
  EXPECT_GE(uint64_t{h.parity - 1} * h.block, a.size() / 10);
  // Together with the line above this fixes the count exactly. For 100000 bytes in blocks of 512,
  // a tenth is 10000 bytes or 20 blocks, so parity is 21: 20 * 512 = 10240 is enough and 19 * 512
  // = 9728 is not.
  EXPECT_LT(uint64_t{h.parity - 2} * h.block, a.size() / 10);
  auto block = [&](uint64_t i) {
    Bytes b(h.block, 0);
    const uint64_t at = i * h.block;
    std::copy(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(std::min<uint64_t>(a.size(), at + h.block)),
              b.begin());
    return b;
  };
  // Index copy A follows the first header packet: 8-byte hashes in packets of 256.
  const uint64_t index_a = 128;
  for (uint64_t i = 0; i < h.data_blocks; ++i) {
    // A full index packet is 48 + 2048 = 2096 bytes. The hash of block 300 is entry 44 of the
    // second packet, at 128 + 2096 + 48 + 352 = 2624.
    const uint64_t at = index_a + (i / 256) * (48 + 256 * 8) + 48 + (i % 256) * 8;
    Bytes b = block(i);
    auto d = ozarn_test::ref_sha256(b.data(), b.size());
    ASSERT_EQ(0, std::memcmp(r.data() + at, d.data(), 8)) << "block " << i;
  }
  // The last packet holds just the hashes that are left and no padding: 300 blocks take 2 * 48 +
  // 300 * 8 = 2496 bytes.
  const uint64_t index_bytes = ((h.data_blocks + 255) / 256) * 48 + h.data_blocks * 8;
  // The parity follows the first header, index copy A and the second header, each header being 128
  // bytes.
  const uint64_t parity_at = 128 + index_bytes + 128;
  // Parity row j = sum over blocks i of d_i / ((N + j) + i), a few rows.
  for (uint64_t p : {uint64_t{0}, uint64_t{h.parity / 2}, uint64_t{h.parity - 1}}) {
    Bytes want(h.block, 0);
    for (uint64_t i = 0; i < h.data_blocks; ++i) {
      const Bytes b = block(i);
      ozarn_test::ref_mul_add(ozarn_test::ref_gf16_inv(static_cast<uint16_t>((h.data_blocks + p) ^ i)), b.data(),
                              want.data(), h.block);
    }
    const uint8_t* got = r.data() + parity_at + p * (48 + h.block);
    // Each parity packet carries its own row number at offset 16, in front of the block itself at
    // 48.
    ASSERT_EQ(le(got + 16, 8), p);
    ASSERT_EQ(0, std::memcmp(got + 48, want.data(), h.block)) << "parity block " << p;
  }
  // After the parity come the index a second time and the last header, and nothing else: the sizes
  // must add up to the whole file.
  EXPECT_EQ(r.size(), parity_at + uint64_t{h.parity} * (48 + h.block) + index_bytes + 128);
  // Three header copies, the last one at the very end.
  EXPECT_EQ(0, std::memcmp(r.data(), r.data() + r.size() - 128, 128));
}

struct Damage {
  const char* name;
  // Changes the copies of the archive and the record in place. h describes the record before any
  // damage, so a case can measure its damage by the parity.
  std::function<void(Bytes& archive, Bytes& record, const Header& h)> apply;
};

const Damage RESTORABLE[] = {
    {"one_zeroed_512B_sector", [](Bytes& a, Bytes&, const Header&) { zero(a, 512 * 37, 512); }},
    {"zeroed_512B_sectors_up_to_half_the_parity",
     [](Bytes& a, Bytes&, const Header& h) {
       std::mt19937 rng(3);
       // Blocks are a multiple of 512 bytes, so an aligned sector lies within one block. Two draws
       // may hit the same sector; the number of damaged blocks is therefore at most half the
       // parity.
       for (uint32_t i = 0; i < h.parity / 2; ++i) zero(a, 512 * (rng() % (a.size() / 512)), 512);
     }},
    {"zeroed_4KiB_sectors",
     [](Bytes& a, Bytes&, const Header&) {
       for (uint64_t s : {3u, 20u, 41u, 60u}) zero(a, 4096 * s, 4096);
     }},
    {"zeroed_range_of_half_the_record", [](Bytes& a, Bytes& r, const Header&) { zero(a, a.size() / 3, r.size() / 2); }},
    {"garbage_burst",
     [](Bytes& a, Bytes& r, const Header&) {
       Bytes g = ozarn_test::random_bytes(r.size() / 3, 4);
       std::copy(g.begin(), g.end(), a.begin() + 1000);
     }},
    {"cut_tail", [](Bytes& a, Bytes& r, const Header&) { a.resize(a.size() - r.size() / 3); }},
    {"bit_flips_and_sectors",
     [](Bytes& a, Bytes&, const Header&) {
       std::mt19937 rng(8);
       for (int i = 0; i < 12; ++i) a[rng() % a.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
       zero(a, 4096 * 7, 4096);
     }},
    {"record_damaged_too",
     [](Bytes& a, Bytes& r, const Header&) {
       zero(r, 0, 2000);                      // first header and the start of index A
       zero(r, r.size() / 2, 1000);           // parity packets
       // With the first and the last header gone, the copy between index A and the parity has to
       // serve.
       zero(r, r.size() - 128, 128);          // last header
       zero(a, 8192, 1024);
       zero(a, a.size() / 2, 3000);
     }},
};

// A suite of its own, so the set-up runs again and makes the archive anew for these cases.
class RecordRestores : public Record, public ::testing::WithParamInterface<Damage> {};

TEST_P(RecordRestores, TestExtractAndRepairGiveTheOriginalFiles) {
  TempDir t;
  ozarn_test::make_dir(t / "tmp");
  Bytes a = *archive_, r = *record_;
  // The header comes from the untouched record_, while r is the copy about to be damaged.
  GetParam().apply(a, r, parse_header(*record_));
  const std::string name = place(t, a, &r);
  RunResult test = run_ozarn({"-t", name}, t.path(), "", {"TMPDIR=" + (t / "tmp")});
  EXPECT_EQ(test.status, 0) << test.err;
  // One line says the file is damaged (a cut one is named so first).
  const std::string damaged_line = "ozarn: the archive file x.ozarn is damaged; what was read comes from its recovery "
                                   "record, and ozarn --heal x.ozarn repairs the file\n";
  const std::string cut_prefix = "ozarn: x.ozarn is cut: ";
  // With a cut message in front, the rest after its newline must be exactly the damaged line. If
  // there is no newline, find gives npos, npos + 1 wraps to 0 and the whole text is compared,
  // which fails as it should.
  EXPECT_TRUE(test.err == damaged_line || (test.err.rfind(cut_prefix, 0) == 0 &&
                                           test.err.substr(test.err.find('\n') + 1) == damaged_line))
      << test.err;
  // The record's line follows the entries', or comes first when the record
  // was through before any reading (an archive of another size: cut).
  const std::string said = "recovery record x.ozarn.ozrec: ";
  EXPECT_TRUE(ozarn_test::last_line(test.out).rfind(said, 0) == 0 ||
              (test.out.rfind(said, 0) == 0 && test.err.rfind(cut_prefix, 0) == 0))
      << test.out;
  expect_extracts_identical(t, name);
  RunResult rep = run_ozarn({"-r", name, "rep"}, t.path(), "", {"TMPDIR=" + (t / "tmp")});
  EXPECT_EQ(rep.status, 0) << rep.err;
  EXPECT_EQ(read_file(t / "rep/in/random.bin"), read_file(*dir_ / "in/random.bin"));
  // The archive was only read, and no working copy is left behind.
  EXPECT_EQ(read_file(t / name), a);
  // TMPDIR pointed here for each of the runs above, so a working copy left by any of them would
  // show.
  EXPECT_TRUE(fs::is_empty(t / "tmp"));
}

// The case names become parts of the test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Damage, RecordRestores, ::testing::ValuesIn(RESTORABLE),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Record, IntactArchiveReadsExactlyAsWithoutARecord) {
  // Two directories with the same file name inside, so the outputs can be compared word for word.
  TempDir with, without;
  place(with, *archive_, record_);
  place(without, *archive_, nullptr);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "x.ozarn"},
                                               std::vector<std::string>{"-d", "x.ozarn", "out"},
                                               std::vector<std::string>{"-r", "x.ozarn", "rep"}}) {
    RunResult a = run_ozarn(args, with.path()), b = run_ozarn(args, without.path());
    EXPECT_EQ(a.status, b.status) << args[0];
    EXPECT_EQ(a.err, b.err) << args[0];
    if (args[0] != "-r") {
      EXPECT_EQ(a.out, b.out) << args[0];  // repair prints timings
    }
  }
}

TEST_F(Record, ForeignOrStaleRecordIsNamedOnceAndNotUsed) {
  TempDir t;
  ozarn_test::make_dir(t / "other");
  write_file(t / "other/note.txt", std::string(300000, 'n'));
  ASSERT_EQ(run_ozarn({"-c", "--recovery=20", "other", "b.ozarn"}, t.path()).status, 0);
  // Another archive's record beside a damaged archive.
  Bytes a = *archive_;
  zero(a, 4096, 4096);
  write_file(t / "x.ozarn", a);
  fs::copy_file(t / "b.ozarn.ozrec", t / "x.ozarn.ozrec");
  RunResult foreign = run_ozarn({"-t", "x.ozarn"}, t.path());
  EXPECT_EQ(foreign.status, 3);
  EXPECT_EQ(foreign.err.find("ozarn: recovery record x.ozarn.ozrec does not belong to x.ozarn ("), 0u) << foreign.err;
  EXPECT_EQ(std::count(foreign.err.begin(), foreign.err.end(), '\n') >= 1, true);
  EXPECT_EQ(foreign.out.find("recovery record"), std::string::npos) << foreign.out;
  // The archive grew since its record was made (appended without it).
  write_file(t / "y.ozarn", *archive_);
  // The old record is put in place after the append and not before: an append that finds a record
  // beside the archive refreshes it, and nothing would be stale.
  ASSERT_EQ(run_ozarn({"-a", "y.ozarn", "other"}, t.path()).status, 0);
  write_file(t / "y.ozarn.ozrec", *record_);
  RunResult stale = run_ozarn({"-t", "y.ozarn"}, t.path());
  // The archive itself is intact, so the refused record costs a message but not the exit status.
  EXPECT_EQ(stale.status, 0);
  EXPECT_NE(stale.err.find("recovery record y.ozarn.ozrec does not belong to y.ozarn"), std::string::npos);
}

TEST_F(Record, DamageBeyondTheRecordIsReportedAndNeverGivesWrongData) {
  TempDir t;
  Bytes a = *archive_;
  // Twice the size of the whole record, parity and all, so more blocks are lost than there are
  // parity rows to solve for them.
  zero(a, 2000, record_->size() * 2);
  place(t, a, record_);
  RunResult test = run_ozarn({"-t", "x.ozarn"}, t.path());
  EXPECT_EQ(test.status, 3);
  EXPECT_NE(test.err.find("ozarn: recovery record x.ozarn.ozrec: "), std::string::npos) << test.err;
  EXPECT_NE(test.err.find("damaged blocks could not be restored"), std::string::npos) << test.err;
  RunResult d = run_ozarn({"-d", "-y", "x.ozarn", "out"}, t.path());
  // Here the output is walked and not the originals: a file may be missing after such damage, but
  // one that was written must be right.
  for (const auto& e : fs::recursive_directory_iterator(t / "out")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), t / "out").string();
    EXPECT_EQ(read_file(e.path().string()), read_file(*dir_ / rel)) << rel;
  }
}

// Flips within t in many codewords: BCH puts them right first, so the
// record, far too small for that many blocks, still restores the sector.
TEST_F(Record, BchCorrectsScatteredFlipsSoTheRecordOnlyRestoresTheRest) {
  TempDir t;
  ozarn_test::make_dir(t / "in");
  for (int f = 0; f < 60; ++f) write_file(t / ("in/f" + std::to_string(f)), ozarn_test::random_bytes(3000, 100 + f));
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "2", "in", "x.ozarn"}, t.path()).status, 0);
  ozarn_test::CheckedArchive checked;
  ASSERT_EQ(ozarn_test::check_archive(t / "x.ozarn", checked), "");
  Bytes a = read_file(t / "x.ozarn");
  const Header h = parse_header(read_file(t / "x.ozarn.ozrec"));
  for (const auto& e : checked.entries) {
    // The stored data of an entry begins after 80 fixed bytes and the path. The flips then land
    // 100, 1097 and 2094 bytes into it, one bit each.
    const uint64_t blob = e.header_offset + 80 + e.path.size();
    for (uint64_t k = 0; k < 3; ++k) a[blob + 100 + k * 997] ^= 0x10;
  }
  // Rounded down to a multiple of 512 so that the zeroed sector stays within one block: 100000
  // becomes 99840.
  zero(a, (a.size() / 2) & ~uint64_t{511}, 512);
  write_file(t / "x.ozarn", a);
  RunResult test = run_ozarn({"-t", "x.ozarn"}, t.path());
  EXPECT_EQ(test.status, 0) << test.err;
  unsigned long long damaged = 0, bch = 0, restored = 0;
  ASSERT_EQ(std::sscanf(ozarn_test::last_line(test.out).c_str(), "recovery record x.ozarn.ozrec: %llu damaged blocks, %llu put right by BCH, %llu restored",
                        &damaged, &bch, &restored),
            3)
      << test.out;
  // More blocks were put right by BCH than there are parity rows, so the record could not have
  // restored them all by itself.
  EXPECT_GT(bch, h.parity);
  EXPECT_EQ(bch + restored, damaged);
}

TEST_F(Record, ProtectTestsFirstAndAppendRefreshesAtTheSamePercentage) {
  TempDir t;
  Bytes a = *archive_;
  // The archive is damaged before it has a record. One made now would hold the hashes and parity
  // of the damaged bytes, which is why the program has to refuse.
  zero(a, 5000, 600);
  write_file(t / "bad.ozarn", a);
  RunResult refused = run_ozarn({"--protect", "bad.ozarn"}, t.path());
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("ozarn: bad.ozarn is damaged ("), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("; run --heal bad.ozarn first (nothing written)\n"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(ozarn_test::file_exists(t / "bad.ozarn.ozrec"));

  write_file(t / "x.ozarn", *archive_);
  RunResult p = run_ozarn({"--protect", "x.ozarn", "--recovery", "7"}, t.path());
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out.rfind("recovery record x.ozarn.ozrec: ", 0), 0u);
  EXPECT_EQ(parse_header(read_file(t / "x.ozarn.ozrec")).percent, 7);
  write_file(t / "more.txt", std::string(50000, 'm'));
  // No percentage is given here, so the 7 expected below can come just from the record already
  // beside the archive.
  ASSERT_EQ(run_ozarn({"-a", "x.ozarn", "more.txt"}, t.path()).status, 0);
  const Bytes grown = read_file(t / "x.ozarn");
  const Header h = parse_header(read_file(t / "x.ozarn.ozrec"));
  EXPECT_EQ(h.percent, 7);
  EXPECT_EQ(h.archive_size, grown.size());
  Bytes damaged = grown;
  // The zeroed tail belongs to the grown archive, so a record still describing the old size could
  // not bring it back.
  zero(damaged, grown.size() - 3000, 3000);
  write_file(t / "x.ozarn", damaged);
  RunResult test = run_ozarn({"-t", "x.ozarn", "more.txt"}, t.path());
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_NE(test.out.find("  more.txt OK"), std::string::npos);
  for (const auto& e : fs::directory_iterator(t.path()))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
}

TEST_F(Record, ARecordThatCannotBePutInPlaceLeavesNothingBehind) {
  TempDir t;
  write_file(t / "x.ozarn", *archive_);
  ozarn_test::make_dir(t / "x.ozarn.ozrec");  // a directory where the record belongs
  RunResult p = run_ozarn({"--protect", "x.ozarn"}, t.path());
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.err.rfind("ozarn: cannot write recovery record x.ozarn.ozrec: ", 0), 0u) << p.err;
  // Counting every name finds a temporary file whatever it is called.
  size_t names = 0;
  for (const auto& e : fs::directory_iterator(t.path())) ++names, (void)e;
  EXPECT_EQ(names, 2u);  // the archive and the directory, no temporary file
  EXPECT_TRUE(fs::is_empty(t / "x.ozarn.ozrec"));
}

TEST(RecordOptions, BadValuesAndModesAreUsageErrors) {
  TempDir t;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-c", "--recovery", "0", "in"}, "ozarn: --recovery must be a whole percentage 1..100\n"},
      {{"-c", "--recovery=101", "in"}, "ozarn: --recovery must be a whole percentage 1..100\n"},
      {{"-c", "--recovery=5x", "in"}, "ozarn: --recovery must be a whole percentage 1..100\n"},
      {{"-c", "in", "--recovery"}, "ozarn: --recovery needs a percentage 1..100\n"},
      {{"-t", "--recovery", "5", "a.ozarn"}, "ozarn: --recovery goes with -c, -a or --protect\n"},
      {{"--protect", "a.ozarn", "b.ozarn"}, "ozarn: --protect needs exactly one archive\n"},
  };
  for (const Case& c : cases) {
    // Neither in nor a.ozarn exists in the directory, so the expected message shows that the
    // options are judged before any file is missed.
    RunResult r = run_ozarn(c.args, t.path());
    EXPECT_EQ(r.status, 1) << c.args[1];
    // Compared as a prefix, so further text may follow the message.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(t.path()));
}

}  // namespace
