// Allocation failures inside the recovery of one entry: every allocation
// the recovery makes is made to fail in turn, and each run must either end
// with std::bad_alloc (which ends the program as out of memory) or give
// what the run without the failure gives.  An entry that could not be
// looked at for want of memory is never reported as damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "bch/catalogue.h"
#include "bch/encode.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"
#include "repair/recover.h"
#include "repair/repair_fixtures.h"

namespace {

using namespace ozarn;

struct Outcome {
  int rc = 0;
  std::vector<uint8_t> data;
  int level = 0;
  std::string stage;
  bool operator==(const Outcome&) const = default;
};

// A payload (stored, or compressed at level) under code, with bit errors
// flipped in its blob.
struct Entry {
  const BchCode* code;
  int level;
  std::vector<uint8_t> data, payload, blob;
  uint8_t digest[32];
  uint16_t crc;

  Entry(const BchCode& c, int lvl, size_t size, const std::vector<uint64_t>& flips) : code(&c), level(lvl) {
    std::mt19937_64 rng(size);
    data.resize(size);
    // Text-like bytes, so that a compressed payload is smaller.
    for (auto& b : data) b = static_cast<uint8_t>('a' + rng() % 8);
    if (lvl == 0)
      payload = data;
    else if (lz_compress(data.data(), data.size(), lvl, payload) != 0)
      throw std::runtime_error("compress");
    sha256(data.data(), data.size(), digest);
    crc = crc16(payload.data(), payload.size());
    blob.resize(bch_protected_size(payload.size(), c));
    if (bch_encode_blob(payload.data(), payload.size(), c, blob.data()) != blob.size()) throw std::runtime_error("enc");
    for (uint64_t bit : flips) repair_test::flip(blob, bit);
  }

  Outcome recover() const {
    RepairStats st;
    Outcome o;
    o.rc = recover_entry(blob.data(), blob.size(), level, true, code->id, 0, digest, payload.size(), crc, 3, 60, &o.data,
                         &st, data.size());
    o.level = st.level;
    o.stage = st.stage;
    return o;
  }
};

struct Case {
  const char* name;
  int m, t, level;
  size_t size;
  std::vector<uint64_t> flips;  // bit positions in the blob
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case CASES[] = {
    {"stored_intact", 10, 8, 0, 2000, {}},
    {"compressed_intact", 10, 8, 6, 20000, {}},
    // A few errors in the first codeword, which its code corrects.
    {"stored_corrected", 10, 8, 0, 2000, {3, 70, 400, 901}},
};

class RecoverFaults : public ::testing::TestWithParam<Case> {};

TEST_P(RecoverFaults, EndAsOutOfMemoryOrAsTheRunWithoutThem) {
  const Case& c = GetParam();
  const Entry e(repair_test::code_mt(c.m, c.t), c.level, c.size, c.flips);
  const unsigned workers_before = worker_count();
  for (unsigned workers : {1u, 4u}) {
    set_worker_count(workers);
    const uint64_t first = ozarn_test::allocations_made();
    const Outcome clean = e.recover();
    const uint64_t made = ozarn_test::allocations_made() - first;
    ASSERT_EQ(clean.rc, 0) << clean.stage;
    ASSERT_EQ(clean.data, e.data);
    // Threads make their allocations in any order: a few more numbers than
    // the clean run used.
    for (uint64_t n = 1; n <= made + 8; ++n) {
      ozarn_test::fail_allocation_number(ozarn_test::allocations_made() + n);
      Outcome got;
      bool out_of_memory = false;
      try {
        got = e.recover();
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
      ozarn_test::fail_allocation_number(0);
      if (out_of_memory) continue;
      EXPECT_TRUE(got == clean) << c.name << " with " << workers << " workers, allocation " << n << " of " << made
                                << " failing: rc " << got.rc << ", stage " << got.stage << ", level " << got.level
                                << ", " << got.data.size() << " bytes";
    }
  }
  set_worker_count(workers_before);
}

INSTANTIATE_TEST_SUITE_P(Entries, RecoverFaults, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
