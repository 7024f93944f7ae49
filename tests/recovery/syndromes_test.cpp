// The syndromes gathered while the blocks are checked: a real archive and
// its record made by the program, real damage to a copy, the check driven
// in short runs so that damage is found at every stage of it (the first
// run, the middle, near the end, scattered over many runs), and the lost
// blocks solved from what was gathered compared with the original bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "recovery/block_check.h"
#include "recovery/io.h"
#include "recovery/layout.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"
#include "recovery/rs16.h"
#include "recovery/syndromes.h"
#include "support/support.h"

namespace {

using namespace ozarn;
using ozarn_test::read_file;
using ozarn_test::run_ozarn;
using ozarn_test::TempDir;
using ozarn_test::write_file;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t RUN_BLOCKS = 64;  // blocks per run of the check here (in four pieces)

class Gather : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ozarn_test::make_dir(*dir_ / "in");
    write_file(*dir_ / "in/random.bin", ozarn_test::random_bytes(700000, 21));
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
    write_file(*dir_ / "in/text.txt", text);
    const ozarn_test::RunResult c = run_ozarn({"-c", "-0", "--recovery", "20", "in", "a.ozarn"}, dir_->path());
    ASSERT_EQ(c.status, 0) << c.err;
    archive_ = new Bytes(read_file(*dir_ / "a.ozarn"));
    record_ = new Bytes(read_file(*dir_ / "a.ozarn.ozrec"));
  }
  static void TearDownTestSuite() {
    delete archive_;
    delete record_;
    delete dir_;
  }

  static TempDir* dir_;
  static Bytes* archive_;
  static Bytes* record_;
};
TempDir* Gather::dir_ = nullptr;
Bytes* Gather::archive_ = nullptr;
Bytes* Gather::record_ = nullptr;

struct Case {
  const char* name;
  // Damage to the archive (and the record), given the record's header.
  std::function<void(Bytes& archive, Bytes& record, const RecordHeader& h)> damage;
  uint64_t row_budget_blocks;  // 0: the default budget
  bool restore_unknown;        // blocks whose hash was lost are restored too
  bool gathered;               // the rows suffice
};

void zero_blocks(Bytes& a, const RecordHeader& h, uint64_t first, uint64_t count) {
  for (uint64_t at = first * h.block_size; at < (first + count) * h.block_size && at < a.size(); ++at) a[at] = 0;
}

// Both copies of index chunk c lost: its blocks' hashes are unknown.
void lose_index_chunk(Bytes& r, const RecordHeader& h, uint64_t c) {
  const RecordLayout l = record_layout(h);
  const uint64_t packet = PACKET_HEAD + index_chunk(h) * BLOCK_HASH;
  for (uint64_t at : {l.index_a, l.index_b}) std::fill_n(r.begin() + at + c * packet, 64, 0);
}

const Case CASES[] = {
    {"run_in_the_first_run", [](Bytes& a, Bytes&, const RecordHeader& h) { zero_blocks(a, h, 5, 9); }, 0, false, true},
    {"run_in_the_middle",
     [](Bytes& a, Bytes&, const RecordHeader& h) { zero_blocks(a, h, h.data_blocks * 45 / 100, 12); }, 0, false, true},
    {"run_near_the_end",
     [](Bytes& a, Bytes&, const RecordHeader& h) { zero_blocks(a, h, h.data_blocks - 20, 11); }, 0, false, true},
    {"run_across_two_runs", [](Bytes& a, Bytes&, const RecordHeader&) { std::fill_n(a.begin() + 512 * 60, 3000, 0xa5); },
     0, false, true},
    {"scattered_over_many_runs",
     [](Bytes& a, Bytes&, const RecordHeader& h) {
       std::mt19937 rng(4);
       for (int k = 0; k < 30; ++k) zero_blocks(a, h, rng() % h.data_blocks, 1);
     },
     0, false, true},
    {"cut_tail", [](Bytes& a, Bytes&, const RecordHeader& h) { a.resize(a.size() - 7 * h.block_size - 100); }, 0, false,
     true},
    {"first_parity_packets_damaged",
     [](Bytes& a, Bytes& r, const RecordHeader& h) {
       const RecordLayout l = record_layout(h);
       for (uint64_t j : {0u, 1u, 3u}) r[l.parity + j * l.parity_packet + PACKET_HEAD + 10] ^= 1;
       zero_blocks(a, h, h.data_blocks / 3, 6);
     },
     0, false, true},
    {"hashes_lost_not_restored",
     [](Bytes& a, Bytes& r, const RecordHeader& h) {
       lose_index_chunk(r, h, 1);
       zero_blocks(a, h, h.data_blocks / 2, 5);
     },
     0, false, true},
    {"hashes_lost_restored_with_the_damage",
     [](Bytes& a, Bytes& r, const RecordHeader& h) {
       lose_index_chunk(r, h, 2);
       zero_blocks(a, h, index_chunk(h) * 2 + 3, 2);  // two of them damaged as well
       zero_blocks(a, h, 40, 4);
     },
     0, true, true},
    {"more_damage_than_rows", [](Bytes& a, Bytes&, const RecordHeader& h) { zero_blocks(a, h, 300, 9); }, 8, false,
     false},
};

class GatherCases : public Gather, public ::testing::WithParamInterface<Case> {};

TEST_P(GatherCases, LostBlocksSolvedFromTheCheckAloneEqualTheOriginal) {
  const Case& c = GetParam();
  TempDir t;
  Bytes a = *archive_, r = *record_;
  std::optional<RecordHeader> h0;
  {
    write_file(t / "r0", r);
    Descriptor fd(os::open((t / "r0").c_str(), os::READ));
    std::optional<RecordReader> rec = RecordReader::open(fd.fd);
    ASSERT_TRUE(rec);
    h0 = rec->header();
  }
  c.damage(a, r, *h0);
  write_file(t / "x.ozarn", a);
  write_file(t / "x.ozarn.ozrec", r);
  Descriptor afd(os::open((t / "x.ozarn").c_str(), os::READ)), rfd(os::open((t / "x.ozarn.ozrec").c_str(), os::READ));
  std::optional<RecordReader> rec = RecordReader::open(rfd.fd);
  ASSERT_TRUE(rec);
  const RecordHeader& h = rec->header();
  const uint64_t B = h.block_size, N = h.data_blocks;
  ASSERT_GT(N, 8 * RUN_BLOCKS) << "the archive should take many runs of the check";

  std::vector<uint8_t> state(N, BLOCK_GOOD);
  SyndromeGather gather(*rec, afd.fd, a.size(),
                        c.row_budget_blocks ? c.row_budget_blocks * B : SyndromeGather::DEFAULT_ROW_BUDGET);
  uint64_t runs = 0;
  ASSERT_TRUE(check_blocks(*rec, afd.fd, a.size(), state, false, [&](uint64_t, bool) { ++runs; }, &gather,
                           RUN_BLOCKS));
  EXPECT_GE(runs, (N + RUN_BLOCKS - 1) / RUN_BLOCKS);  // more once rows take room from the runs
  std::vector<uint64_t> lost;
  for (uint64_t i = 0; i < N; ++i)
    if (state[i] == BLOCK_DAMAGED || (c.restore_unknown && state[i] == BLOCK_UNKNOWN)) lost.push_back(i);
  ASSERT_FALSE(lost.empty());
  ASSERT_LE(lost.size(), h.parity_blocks);
  std::vector<uint64_t> rows;
  std::vector<const uint8_t*> syn;
  ASSERT_EQ(gather.take(state, lost, rows, syn), c.gathered);
  if (!c.gathered) return;
  ASSERT_EQ(rows.size(), lost.size());
  Bytes result(lost.size() * B);
  rs16_from_syndromes(Rs16Shape{N, B, h.parity_blocks}, lost, rows, syn.data(), B, result.data());
  // Each lost block as the original archive holds it (zeros past its end).
  for (size_t b = 0; b < lost.size(); ++b) {
    Bytes want(B, 0);
    for (uint64_t k = 0; k < B && lost[b] * B + k < archive_->size(); ++k) want[k] = (*archive_)[lost[b] * B + k];
    ASSERT_TRUE(std::equal(want.begin(), want.end(), result.begin() + b * B)) << "block " << lost[b];
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, GatherCases, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing damaged: the check gathers nothing (no parity is read, no row made).
TEST_F(Gather, AnIntactArchiveGathersNothing) {
  TempDir t;
  write_file(t / "x.ozarn", *archive_);
  write_file(t / "x.ozarn.ozrec", *record_);
  Descriptor afd(os::open((t / "x.ozarn").c_str(), os::READ)), rfd(os::open((t / "x.ozarn.ozrec").c_str(), os::READ));
  std::optional<RecordReader> rec = RecordReader::open(rfd.fd);
  ASSERT_TRUE(rec);
  std::vector<uint8_t> state(rec->header().data_blocks, BLOCK_GOOD);
  SyndromeGather gather(*rec, afd.fd, archive_->size());
  ASSERT_TRUE(check_blocks(*rec, afd.fd, archive_->size(), state, false, [](uint64_t, bool) {}, &gather, RUN_BLOCKS));
  EXPECT_TRUE(std::all_of(state.begin(), state.end(), [](uint8_t s) { return s == BLOCK_GOOD; }));
  std::vector<uint64_t> rows;
  std::vector<const uint8_t*> syn;
  EXPECT_FALSE(gather.take(state, {3}, rows, syn));
}

// Through the program: an archive whose check reads its blocks in several
// pieces a run, with runs of damage early and late, restored by -t and -d.
TEST(GatherProgram, RunsOfDamageInAnArchiveOfManyPiecesComeBackExactly) {
  TempDir t;
  ozarn_test::make_dir(t / "in");
  const Bytes original = ozarn_test::random_bytes(5u << 20, 31);
  write_file(t / "in/big.bin", original);
  ASSERT_EQ(run_ozarn({"-c", "-0", "--recovery", "2", "in", "a.ozarn"}, t.path()).status, 0);
  Bytes a = read_file(t / "a.ozarn");
  std::fill_n(a.begin() + static_cast<long>(a.size() / 5), 40000, 0);
  std::fill_n(a.begin() + static_cast<long>(a.size() * 4 / 5), 30000, 0);
  write_file(t / "a.ozarn", a);
  const ozarn_test::RunResult test = run_ozarn({"-t", "a.ozarn"}, t.path());
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_NE(test.out.find(" restored\n"), std::string::npos) << test.out;
  ASSERT_EQ(run_ozarn({"-d", "a.ozarn", "out"}, t.path()).status, 0);
  EXPECT_EQ(read_file(t / "out/in/big.bin"), original);
}

}  // namespace
