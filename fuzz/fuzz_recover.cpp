// recover_entry on crafted headers and blobs (see entry_input.h) with a
// small time budget.  Control byte: bit 0 structured input, bits 1-2 the
// level cap, bits 3-5 the Reed–Solomon level (5..7 must be refused), bit 6
// bound the output by the original size.  A recovery that succeeds must
// hold data with the expected digest; a structured input within t bits per
// codeword must be recovered at L0; no call may run far past its budget.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "entry_input.h"
#include "fuzz_support.h"
#include "repair/recover.h"
#include "repair/rs.h"
#include "support/rs_encoder.h"

using namespace ozarn;

namespace {

constexpr double BUDGET = 0.05;
// Slack for one trial that started just before the deadline, under the
// sanitizers' slowdown.
constexpr double SLACK = 2.0;

const char* const STAGES[] = {"ok", "len", "rs", "crc", "sha", "nocand", "budget"};

void check_stats(const RepairStats& s, int rc, int max_level) {
  bool known = false;
  for (const char* st : STAGES) known = known || std::strcmp(s.stage, st) == 0;
  FUZZ_CHECK(known);
  if (rc == 0) {
    FUZZ_CHECK(std::strcmp(s.stage, "ok") == 0);
    FUZZ_CHECK(s.level >= 0 && s.level <= max_level);
  } else {
    FUZZ_CHECK(std::strcmp(s.stage, "ok") != 0);
  }
  FUZZ_CHECK(s.crc_rejects + s.sha_rejects <= s.candidates);
  FUZZ_CHECK(s.failed_blocks <= s.blocks && s.failed_blocks >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  ozarn_fuzz::EntryInput in;
  if (!ozarn_fuzz::parse_entry_input(data, size, in)) return 0;
  const EntryRecord& r = in.rec;
  const int max_level = (in.control >> 1) & 3;
  const int rs_level = (in.control >> 3) & 7;
  const bool bounded = (in.control & 0x40) != 0;

  std::vector<uint8_t> out;
  RepairStats stats;
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };

  if (!(in.control & 1)) {
    // The callers bound the output by the entry's original size; taken as it
    // is up to 4 MiB, else a bound from the input's size.  (The dictionary
    // that the decoder allocates follows the bound.)
    const uint64_t limit = bounded ? std::min<uint64_t>(r.original_size, 4 << 20) : 64 * uint64_t{size} + 65536;
    int rc = recover_entry(in.rest, in.rest_len, r.level, r.has_bch(), r.code_id(), rs_level, r.digest.data(),
                           r.payload_size, r.crc16, max_level, BUDGET, &out, &stats, limit);
    FUZZ_CHECK(elapsed() < BUDGET + SLACK);
    check_stats(stats, rc, max_level);
    if (rs_level > RS_MAX_LEVEL) FUZZ_CHECK(rc != 0);
    if (rc == 0) {
      FUZZ_CHECK(ozarn_fuzz::digest_of(out, r.digest.data()));
      if (r.level != 0) FUZZ_CHECK(out.size() <= limit);
    }
    return 0;
  }

  ozarn_fuzz::BuiltEntry e;
  if (!ozarn_fuzz::build_entry(in, 16384, e)) return 0;
  const int rs = rs_level % (RS_MAX_LEVEL + 1);
  std::vector<uint8_t> blob = e.blob;
  if (rs > 0 && !blob.empty()) blob = ozarn_test::ref_rs_encode_blob(blob, rs_parity_for_level(rs));
  const bool bch = e.enc.code != nullptr;
  const uint64_t limit = bounded ? e.data.size() : NO_SIZE_LIMIT;
  // The repair driver hands over a buffer of at least one byte.
  const uint64_t blob_len = blob.size();
  if (blob.empty()) blob.push_back(0);
  int rc = recover_entry(blob.data(), blob_len, e.enc.level_used, bch, bch ? e.enc.code->id : 0, rs,
                         e.enc.digest.data(), e.enc.payload.size(), e.enc.crc16, max_level, BUDGET, &out, &stats,
                         limit);
  FUZZ_CHECK(elapsed() < BUDGET + SLACK);
  check_stats(stats, rc, max_level);
  if (rc == 0) FUZZ_CHECK(out == e.data);
  if (e.within) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(stats.level == 0);
  }
  return 0;
}
