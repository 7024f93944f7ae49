// A record belongs to one archive: what users do to archives (re-create
// with same-size changes, reorder, replace, append, cut, pad) must never
// bring back old contents, while damage of every kind is still restored;
// and what sits at the record's name (FIFOs, links, damaged records, the
// first record format) is handled as a careful user expects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/archive_check.h"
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

// Compared with the whole of stderr in places, so a single extra or missing line there fails the
// test.
const std::string DAMAGED_LINE =
    "ozarn: the archive file a.ozarn is damaged; what was read comes from its recovery record, and ozarn --heal "
    "a.ozarn repairs the file\n";

// Files of in/: name -> contents.
using Tree = std::map<std::string, Bytes>;

// Wipes in/ first, so a file that is absent from the new tree, as after a deletion, does not
// linger from the previous one and end up in the next archive.
void write_tree(const TempDir& t, const Tree& tree) {
  fs::remove_all(t / "in");
  ozarn_test::make_dir(t / "in");
  for (const auto& [name, bytes] : tree) write_file(t / ("in/" + name), bytes);
}

// Names and sizes do not depend on the seed: f0.bin to f5.bin grow from 6000 to 8500 bytes in
// steps of 500, and notes.txt has 9000. Two seeds therefore give trees of the same shape with
// different contents. The same seed is expected to give the same bytes again.
Tree sample_tree(uint32_t seed) {
  Tree tree;
  for (int i = 0; i < 6; ++i) {
    std::string name(1, 'f');
    name += std::to_string(i);
    name += ".bin";
    tree[name] = ozarn_test::random_bytes(6000 + 500 * static_cast<size_t>(i), seed + static_cast<uint32_t>(i));
  }
  tree["notes.txt"] = ozarn_test::text_bytes(9000, seed + 50);
  return tree;
}

// -d into a fresh out/: the status, and whether out/in holds exactly `tree`.
int extract_matches(const TempDir& t, const std::string& archive, const Tree& tree, bool* same, std::string* err) {
  // Files left by an earlier extraction in the same test would otherwise count as extracted now.
  fs::remove_all(t / "out");
  RunResult d = run_ozarn({"-d", "-y", archive, "out"}, t.path());
  *err = d.err;
  Tree got;
  // Without out/in the map stays empty, so a run that extracted nothing compares unequal to a
  // non-empty tree instead of throwing from the iterator.
  if (fs::exists(t / "out/in"))
    for (const auto& e : fs::directory_iterator(t / "out/in")) got[e.path().filename().string()] = read_file(e.path().string());
  *same = got == tree;
  return d.status;
}

// Clips at the end of b, so a range that runs past it, or starts beyond it, changes only the bytes
// that exist.
void zero(Bytes& b, uint64_t at, uint64_t n) {
  for (uint64_t i = at; i < at + n && i < b.size(); ++i) b[i] = 0;
}

// The old archive's record beside a new archive made in its place.
struct Stale {
  // Becomes the suffix of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Makes the new tree from the old one.
  Tree (*change)(const Tree&);
};

const Stale STALE[] = {
    {"one_file_changed_same_size",
     [](const Tree& t) {
       Tree n = t;
       // XOR with 0xff changes the byte whatever its value was, while the file keeps its 7000
       // bytes.
       n["f2.bin"][100] ^= 0xff;
       return n;
     }},
    {"contents_swapped_between_files",
     [](const Tree& t) {
       Tree n = t;
       // Both right-hand sides read the untouched t; reading n in the second assignment would copy
       // f1's contents back to f1. The files are 6000 and 6500 bytes, so their sizes swap too but
       // the sum stays.
       n["f0.bin"] = t.at("f1.bin");
       n["f1.bin"] = t.at("f0.bin");
       return n;
     }},
    {"file_deleted",
     [](const Tree& t) {
       Tree n = t;
       n.erase("f3.bin");
       return n;
     }},
    {"another_archive_of_the_same_size",
     [](const Tree& t) {
       // Seeds 900 to 905 and 950 replace 1 to 6 and 51: same names and lengths, unrelated
       // contents.
       Tree n = sample_tree(900);
       (void)t;
       return n;
     }},
};

class StaleRecord : public ::testing::TestWithParam<Stale> {};

// The record is kept in memory across the second -c, which runs without --recovery, and is then
// put back beside the new archive. Extraction must give the new tree, and neither command may
// report a restoration, since the new archive is intact and the record describes the old one.
TEST_P(StaleRecord, NeverBringsBackTheOldContents) {
  TempDir t;
  const Tree before = sample_tree(1);
  write_tree(t, before);
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "30", "in", "a.ozarn"}, t.path()).status, 0);
  const Bytes record = read_file(t / "a.ozarn.ozrec");
  const Tree after = GetParam().change(before);
  write_tree(t, after);
  fs::remove(t / "a.ozarn");
  ASSERT_EQ(run_ozarn({"-c", "in", "a.ozarn"}, t.path()).status, 0);
  write_file(t / "a.ozarn.ozrec", record);
  bool same = false;
  std::string err;
  EXPECT_EQ(extract_matches(t, "a.ozarn", after, &same, &err), 0) << err;
  EXPECT_TRUE(same) << err;
  EXPECT_EQ(err.find("restored"), std::string::npos) << err;
  RunResult test = run_ozarn({"-t", "a.ozarn"}, t.path());
  EXPECT_EQ(test.status, 0) << test.err;
  // With the colon, this text begins the summary printed when a record was used, as other tests
  // here check; its absence means the old record was not applied.
  EXPECT_EQ(test.out.find("recovery record a.ozarn.ozrec: "), std::string::npos) << test.out;
}

INSTANTIATE_TEST_SUITE_P(Binding, StaleRecord, ::testing::ValuesIn(STALE),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives each test its own directory with an intact archive and its record. archive_ and record_
// hold the intact bytes: tests damage copies and write those out, so the originals remain the
// reference for lengths and contents.
class Bound : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = sample_tree(7);
    write_tree(t_, tree_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a missing
    // archive.
    ASSERT_EQ(run_ozarn({"-c", "--recovery", "20", "in", "a.ozarn"}, t_.path()).status, 0);
    archive_ = read_file(t_ / "a.ozarn");
    record_ = read_file(t_ / "a.ozarn.ozrec");
  }
  TempDir t_;
  Tree tree_;
  Bytes archive_, record_;
};

TEST_F(Bound, AppendedArchiveIsNamedAndReadAsItIs) {
  write_file(t_ / "more.txt", std::string(4000, 'm'));
  ASSERT_EQ(run_ozarn({"-a", "a.ozarn", "more.txt"}, t_.path()).status, 0);
  write_file(t_ / "a.ozarn.ozrec", record_);  // the record of before the append
  RunResult test = run_ozarn({"-t", "a.ozarn"}, t_.path());
  EXPECT_EQ(test.status, 0);
  EXPECT_NE(test.err.find("recovery record a.ozarn.ozrec does not belong to a.ozarn (it is longer"), std::string::npos)
      << test.err;
  EXPECT_NE(test.out.find("  more.txt OK"), std::string::npos);
}

TEST_F(Bound, CutArchiveIsCalledCutAndItsTailRestored) {
  Bytes a = archive_;
  // The cut is sized from the record to stay within what its parity can rebuild; the later cut to
  // half the archive goes beyond it.
  a.resize(a.size() - record_.size() / 4);
  write_file(t_ / "a.ozarn", a);
  bool same = false;
  std::string err;
  EXPECT_EQ(extract_matches(t_, "a.ozarn", tree_, &same, &err), 0) << err;
  EXPECT_TRUE(same);
  // rfind with position 0 matches only at the start, so this asks that the message about the cut
  // comes first, with exact counts of the missing and original bytes.
  EXPECT_EQ(err.rfind("ozarn: a.ozarn is cut: " + std::to_string(record_.size() / 4) + " of its " +
                          std::to_string(archive_.size()) + " bytes are missing\n",
                      0),
            0u)
      << err;
  // Cut by more than the parity: named so, read as it is, never wrong.
  a.resize(archive_.size() / 2);
  write_file(t_ / "a.ozarn", a);
  EXPECT_EQ(extract_matches(t_, "a.ozarn", tree_, &same, &err), 3);
  EXPECT_NE(err.find("ozarn: a.ozarn is cut: "), std::string::npos) << err;
  EXPECT_NE(err.find("damaged blocks could not be restored"), std::string::npos) << err;
  // Files may be absent after a failed restoration, but each one that was written must be complete
  // and correct. A name outside the tree makes at() throw, which also fails the test.
  for (const auto& e : fs::directory_iterator(t_ / "out/in")) {
    const Bytes got = read_file(e.path().string());
    EXPECT_EQ(got, tree_.at(e.path().filename().string())) << e.path();
  }
}

TEST_F(Bound, ZerosAfterTheEndAreLeftOutAndDamageStillRestored) {
  Bytes a = archive_;
  // The damage lies inside the original length and the padding after it, so both have to be
  // handled in one run. The exact comparison below also fixes the order of the two messages.
  zero(a, 3000, 700);
  a.resize(a.size() + 5000, 0);
  write_file(t_ / "a.ozarn", a);
  bool same = false;
  std::string err;
  EXPECT_EQ(extract_matches(t_, "a.ozarn", tree_, &same, &err), 0) << err;
  EXPECT_TRUE(same);
  EXPECT_EQ(err, "ozarn: a.ozarn ends in 5000 zero bytes that were not there when a.ozarn.ozrec was made; they are "
                 "left out\n" + DAMAGED_LINE);
}

// Damage no other check sees: one flipped bit in a stored path (outside the
// header's CRC-32) renames a file.
TEST_F(Bound, FlippedBitInAStoredPathIsFoundAndRestored) {
  SKIP_ON_WINDOWS("the independent checker runs the host's lzip");
  ozarn_test::CheckedArchive checked;
  ASSERT_EQ(ozarn_test::check_archive(t_ / "a.ozarn", checked), "");
  Bytes a = archive_;
  const auto& e = checked.entries[2];
  const size_t slash = e.path.rfind('/');
  // The code takes the path to start 80 bytes into the entry's header. For in/f1.bin, slash is 2
  // and the byte hit is index 4 of the path, the '1', which becomes '0': a perfectly valid name
  // that belongs to another file.
  a[e.header_offset + 80 + slash + 2] ^= 0x01;
  ozarn_test::damage_file(t_ / "a.ozarn", a);
  RunResult test = run_ozarn({"-t", "a.ozarn"}, t_.path());
  EXPECT_EQ(test.status, 0);
  EXPECT_EQ(test.err, DAMAGED_LINE);
  // The listing must show the original path, not the one now stored in the damaged archive.
  EXPECT_NE(test.out.find("  " + e.path + " OK"), std::string::npos) << test.out;
  bool same = false;
  std::string err;
  EXPECT_EQ(extract_matches(t_, "a.ozarn", tree_, &same, &err), 0);
  EXPECT_TRUE(same) << err;
}

TEST_F(Bound, DamagedRecordsAreNamedAndShiftedOnesStillServe) {
  Bytes a = archive_;
  zero(a, 2048, 1024);
  write_file(t_ / "a.ozarn", a);
  // 100 bytes in front of the record: every packet is found where it moved to.
  Bytes shifted(100 + record_.size(), 0x33);
  std::copy(record_.begin(), record_.end(), shifted.begin() + 100);
  write_file(t_ / "a.ozarn.ozrec", shifted);
  bool same = false;
  std::string err;
  EXPECT_EQ(extract_matches(t_, "a.ozarn", tree_, &same, &err), 0) << err;
  EXPECT_TRUE(same);
  // One bit in each copy of the index: said, not silently ignored.
  Bytes r = record_;
  // The record opens with a 48-byte packet header, and the block count sits 48 bytes into the
  // payload, low byte first. Two bytes are enough for counts below 65536.
  const uint64_t n = static_cast<uint64_t>(r[48 + 48]) | static_cast<uint64_t>(r[48 + 49]) << 8;
  // The first packet takes 48 + 80 = 128 bytes, so index A starts at 128 and its hashes at 176.
  // Both copies must be hit, since one intact copy would still supply the hashes.
  r[128 + 48 + 3] ^= 1;                                      // index A, first packet
  // Counted from the end: a closing 128-byte header packet, n hashes of 8 bytes, and the index
  // packet's own 48 bytes. With n = 100 the packet starts 976 bytes before the end. This holds
  // only while a single packet carries the whole index, which is also why n of n hashes are
  // reported lost.
  r[r.size() - 128 - n * 8 - 48 + 48 + 5] ^= 1;              // index B, first packet
  write_file(t_ / "a.ozarn.ozrec", r);
  RunResult test = run_ozarn({"-t", "a.ozarn"}, t_.path());
  EXPECT_NE(test.err.find("ozarn: recovery record a.ozarn.ozrec is damaged: the hashes of " + std::to_string(n) +
                          " of " + std::to_string(n) + " blocks are lost"),
            std::string::npos)
      << test.err;
  // No header at all.
  write_file(t_ / "a.ozarn.ozrec", Bytes(5000, 0));
  test = run_ozarn({"-t", "a.ozarn"}, t_.path());
  // The archive still has its 1024 zeroed bytes, and without a header the record cannot help, so
  // the damage now shows in the status.
  EXPECT_EQ(test.status, 3);
  EXPECT_NE(test.err.find("recovery record a.ozarn.ozrec has no readable header; not used"), std::string::npos);
}

TEST_F(Bound, WhatIsNotARegularFileIsNeitherReadNorReplaced) {
  SKIP_ON_WINDOWS("a FIFO");
  ASSERT_EQ(std::remove((t_ / "a.ozarn.ozrec").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a program that opened it
  // without checking its type could hang here.
  ASSERT_EQ(mkfifo((t_ / "a.ozarn.ozrec").c_str(), 0600), 0);
  for (const char* mode : {"-t", "-d"}) {
    RunResult r = run_ozarn({mode, "-y", "a.ozarn", "out"}, t_.path());
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(r.err, "ozarn: a.ozarn.ozrec is not a regular file; not used as a recovery record\n");
  }
  RunResult p = run_ozarn({"--protect", "a.ozarn"}, t_.path());
  EXPECT_EQ(p.status, 2);
  struct stat st;
  // lstat looks at the name itself without following links, so it shows that the refused --protect
  // left the FIFO in place.
  ASSERT_EQ(lstat((t_ / "a.ozarn.ozrec").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A symbolic link at the record's name stays a link.
  fs::remove(t_ / "a.ozarn.ozrec");
  // The link dangles on purpose: writing through it would create elsewhere, which the last check
  // would notice.
  fs::create_symlink("elsewhere", t_ / "a.ozarn.ozrec");
  EXPECT_EQ(run_ozarn({"--protect", "a.ozarn"}, t_.path()).status, 2);
  EXPECT_TRUE(fs::is_symlink(t_ / "a.ozarn.ozrec"));
  EXPECT_FALSE(fs::exists(t_ / "elsewhere"));
}

TEST_F(Bound, RecordOfALinkedArchiveLivesBesideItsTarget) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  ozarn_test::make_dir(t_ / "real");
  fs::rename(t_ / "a.ozarn", t_ / "real/a.ozarn");
  // Removed so that the record found later can only be the one --protect made through the link.
  fs::remove(t_ / "a.ozarn.ozrec");
  fs::create_symlink("real/a.ozarn", t_ / "link.ozarn");
  ASSERT_EQ(run_ozarn({"--protect", "link.ozarn"}, t_.path()).status, 0);
  EXPECT_TRUE(fs::exists(t_ / "real/a.ozarn.ozrec"));
  EXPECT_FALSE(fs::exists(t_ / "link.ozarn.ozrec"));
  Bytes a = archive_;
  zero(a, 1024, 2048);
  write_file(t_ / "real/a.ozarn", a);
  RunResult test = run_ozarn({"-t", "real/a.ozarn"}, t_.path());
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(ozarn_test::last_line(test.out).rfind("recovery record real/a.ozarn.ozrec: ", 0), 0u) << test.out;
}

// A record of the first format (GF(2^8), one group here), written from its
// layout: still read and used.
Bytes packet(uint8_t type, uint64_t number, const Bytes& payload) {
  Bytes p(48, 0);
  std::memcpy(p.data(), "OZRP", 4);
  p[4] = type;
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(0x5a + i), p[16 + i] = static_cast<uint8_t>(number >> (8 * i));
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<uint8_t>(payload.size() >> (8 * i));
  // The digest covers the first 32 header bytes and the payload, but not its own field at 32 to
  // 47. All other fields must therefore be set before this point.
  Bytes all(p.begin(), p.begin() + 32);
  all.insert(all.end(), payload.begin(), payload.end());
  const auto d = ozarn_test::ref_sha256(all.data(), all.size());
  std::copy(d.begin(), d.begin() + 16, p.begin() + 32);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Writes header, index, header, the parity packets, index, header, so the header and index survive
// damage to one copy. One group holds all blocks, and n + parity must not exceed 256, because
// block and parity numbers share one byte.
Bytes first_format_record(const Bytes& a, uint32_t parity) {
  // Rounds up: 1000 bytes make (1000 + 511) / 512 = 2 blocks, the second filled with zeros by the
  // lambda below, both for hashing and for parity.
  const uint64_t B = 512, n = (a.size() + B - 1) / B;
  auto block = [&](uint64_t i) {
    Bytes b(B, 0);
    std::copy(a.begin() + static_cast<long>(i * B), a.begin() + static_cast<long>(std::min<uint64_t>(a.size(), (i + 1) * B)),
              b.begin());
    return b;
  };
  Bytes index, ident(8);
  // The identity hashed into the header is the archive length followed by the 8-byte hashes of all
  // blocks, so changing the length or a block's contents gives a different identity.
  for (int i = 0; i < 8; ++i) ident[i] = static_cast<uint8_t>(a.size() >> (8 * i));
  for (uint64_t i = 0; i < n; ++i) {
    const Bytes b = block(i);
    const auto d = ozarn_test::ref_sha256(b.data(), B);
    index.insert(index.end(), d.begin(), d.begin() + 8);
  }
  ident.insert(ident.end(), index.begin(), index.end());
  Bytes h(80, 0);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(a.size() >> (8 * i)), h[48 + i] = static_cast<uint8_t>(n >> (8 * i));
  const auto id = ozarn_test::ref_sha256(ident.data(), ident.size());
  std::copy(id.begin(), id.end(), h.begin() + 8);
  // Byte 41 is the second byte of a low-byte-first number at 40: 2 * 256 = 512, which must agree
  // with B.
  h[41] = 2;                                // block size 512
  h[44] = 1;                                // one group
  h[56] = static_cast<uint8_t>(parity);
  h[64] = 10, h[65] = 1;                    // percent, format 1
  const Bytes head = packet(1, 0, h), idx = packet(2, 0, index);
  Bytes r = head;
  r.insert(r.end(), idx.begin(), idx.end());
  r.insert(r.end(), head.begin(), head.end());
  for (uint32_t j = 0; j < parity; ++j) {
    Bytes p(B, 0);
    for (uint64_t c = 0; c < n; ++c) {
      // A Cauchy coefficient: c is below n and n + j is not, so their XOR is never zero and has an
      // inverse. For n = 100, j = 0, c = 4 it is the inverse of 96. Any square part of such a
      // matrix is invertible, so any set of lost blocks no larger than the parity can be solved.
      const uint8_t coef = ozarn_test::ref_gf_inv(static_cast<uint8_t>((n + j) ^ c));
      const Bytes b = block(c);
      for (uint64_t x = 0; x < B; ++x) p[x] ^= ozarn_test::ref_gf_mul(coef, b[x]);
    }
    const Bytes pk = packet(4, j, p);
    r.insert(r.end(), pk.begin(), pk.end());
  }
  r.insert(r.end(), idx.begin(), idx.end());
  r.insert(r.end(), head.begin(), head.end());
  return r;
}

TEST_F(Bound, RecordsOfTheFirstFormatAreStillUsed) {
  // Rounding up adds at most one block, so a quotient of at most 243 gives n of at most 244, and
  // the largest parity number, n + 11, still fits in a byte.
  ASSERT_LT(archive_.size() / 512 + 12, 256u);
  write_file(t_ / "a.ozarn.ozrec", first_format_record(archive_, 12));
  Bytes a = archive_;
  // Whole blocks are hit, 5 to 7 and 40 to 41, which gives the five expected in the summary and
  // stays within the 12 parity blocks.
  zero(a, 512 * 5, 512 * 3);
  zero(a, 512 * 40, 512 * 2);
  write_file(t_ / "a.ozarn", a);
  RunResult test = run_ozarn({"-t", "a.ozarn"}, t_.path());
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out.rfind("recovery record a.ozarn.ozrec: 5 damaged blocks, 0 put right by BCH, 5 restored\n", 0), 0u)
      << test.out;
  bool same = false;
  std::string err;
  EXPECT_EQ(extract_matches(t_, "a.ozarn", tree_, &same, &err), 0) << err;
  EXPECT_TRUE(same);
}

}  // namespace

namespace {

// Both copies of an index packet damaged: those blocks' hashes are lost,
// and while the parity suffices they are restored with the damaged blocks
// (damage inside them included), so nothing is taken on trust.
TEST(LostHashes, BlocksWithoutAHashAreRestoredWhileTheParitySuffices) {
  TempDir t;
  Tree tree;
  for (int i = 0; i < 8; ++i) {
    std::string name(1, 'r');
    name += std::to_string(i);
    // Eight files of 20000 random bytes hardly compress, so the archive should exceed 260 blocks
    // of 512 bytes and need a second index packet; the assertion on n checks this.
    tree[name] = ozarn_test::random_bytes(20000, 300 + static_cast<uint32_t>(i));
  }
  write_tree(t, tree);
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "100", "in", "a.ozarn"}, t.path()).status, 0);
  Bytes a = read_file(t / "a.ozarn"), r = read_file(t / "a.ozarn.ozrec");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | r[48 + 48 + static_cast<size_t>(i)];
  ASSERT_GT(n, 260u);
  // One 48-byte header per started group of 256 hashes, plus 8 bytes per hash. For n = 320 that is
  // 2 * 48 + 2560 = 2656, the distance from the start of index B to the closing header packet.
  const uint64_t index_bytes = (n + 255) / 256 * 48 + n * 8;
  r[128 + 48 + 1] ^= 1;                                 // index A, packet 0 (blocks 0..255)
  r[r.size() - 128 - index_bytes + 48 + 1] ^= 1;        // index B, packet 0
  write_file(t / "a.ozarn.ozrec", r);
  // Block 5 belongs to the damaged index packet, so no hash can reveal its damage. Blocks 260 and
  // 261 fall in the second packet, whose hashes still expose them. Parity has to rebuild the 256
  // unhashed blocks and these two, 258 together, hence the 100 percent record.
  zero(a, 512 * 5, 512);    // a block whose hash is lost
  zero(a, 512 * 260, 1024); // blocks whose hashes are known
  write_file(t / "a.ozarn", a);
  bool same = false;
  std::string err;
  EXPECT_EQ(extract_matches(t, "a.ozarn", tree, &same, &err), 0) << err;
  EXPECT_TRUE(same);
  EXPECT_NE(err.find("the hashes of 256 of " + std::to_string(n) + " blocks are lost"), std::string::npos) << err;
}

}  // namespace
