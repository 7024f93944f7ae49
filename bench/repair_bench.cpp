// Repair timings on a 64 MiB stored entry with t = 8 (the default code for
// such an entry: m = 22, split over 128 codewords), and the cost of one
// trial with and without the CRC-16 combination.
//
//   BM_RecoverL1        9 flipped bits in one codeword (recovered at L1)
//   BM_RecoverL1Late    the same with the bits in the last eighth of the
//                       codeword, so that the Chase-1 sweep runs long
// Each with 1 and 8 workers (the argument), the searches' threads.
//   BM_RecoverL3        two codewords with 9 each (L1 and L2 run to their end
//                       before L3 combines); budget via OZARN_BENCH_BUDGET
//   BM_Chase1Sweep      a full Chase-1 sweep of one m = 22 codeword
//   BM_Trial*           one trial's CRC-16 of the candidate payload: copying
//                       and checksumming the whole payload against the
//                       combination of the baseline CRC and the changed block
//
// Codes smaller than m = 22 can be chosen with OZARN_BENCH_CODE (an id).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bch/catalogue.h"
#include "bch/encode.h"
#include "common/clock.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "repair/chase.h"
#include "repair/recover.h"

using namespace ozarn;

namespace {

constexpr uint64_t PAYLOAD = 64ull << 20;

const BchCode& bench_code() {
  const char* id = std::getenv("OZARN_BENCH_CODE");
  return *bch_code_by_id(id ? static_cast<uint32_t>(std::atoi(id)) : 80);  // 80: m = 22, t = 8
}

double bench_budget() {
  const char* b = std::getenv("OZARN_BENCH_BUDGET");
  return b ? std::atof(b) : 120.0;
}

struct Entry {
  const BchCode& code;
  std::vector<uint8_t> payload, blob;
  uint8_t digest[32];
  uint16_t crc;
  uint64_t k, cw;

  Entry() : code(bench_code()) {
    std::mt19937_64 rng(1);
    payload.resize(PAYLOAD);
    for (size_t i = 0; i < PAYLOAD; i += 8) {
      uint64_t v = rng();
      std::memcpy(payload.data() + i, &v, 8);
    }
    sha256(payload.data(), payload.size(), digest);
    crc = crc16(payload.data(), payload.size());
    blob.resize(bch_protected_size(PAYLOAD, code));
    bch_encode_blob(payload.data(), PAYLOAD, code, blob.data());
    k = bch_data_bytes(code);
    cw = bch_codeword_size(k, code);
  }
  // count spread bits in the data part of codeword i (from bit `from` on).
  std::vector<uint8_t> damaged(std::initializer_list<uint64_t> codewords, int count, uint64_t from = 0) const {
    std::vector<uint8_t> b = blob;
    uint64_t seed = 7;
    for (uint64_t i : codewords) {
      std::mt19937_64 rng(seed++);
      for (int j = 0; j < count; ++j) {
        uint64_t bit = from + rng() % (8 * k - from);
        b[i * cw + bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
      }
    }
    return b;
  }
};

const Entry& entry() {
  static const Entry e;
  return e;
}

void run_recovery(benchmark::State& state, const std::vector<uint8_t>& blob, int expect_level) {
  const Entry& e = entry();
  set_worker_count(static_cast<unsigned>(state.range(0)));
  RepairStats st;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    int r = recover_entry(blob.data(), blob.size(), 0, true, e.code.id, 0, e.digest, PAYLOAD, e.crc, 3, bench_budget(),
                          &out, &st);
    if (r != 0 || st.level != expect_level) state.SkipWithError((std::string("not recovered: stage ") + st.stage).c_str());
  }
  state.counters["level"] = st.level;
  state.counters["candidates"] = st.candidates;
  state.counters["trials_L1"] = st.trials[1];
  state.counters["trials_L2"] = st.trials[2];
  static const char* const level_names[4] = {"L0_s", "L1_s", "L2_s", "L3_s"};
  for (int i = 0; i < 4; ++i) state.counters[level_names[i]] = st.level_seconds[i];
  state.SetLabel("m=" + std::to_string(e.code.m) + " t=" + std::to_string(e.code.t));
}

void BM_RecoverL1(benchmark::State& state) {
  static const std::vector<uint8_t> blob = entry().damaged({60}, 9);
  run_recovery(state, blob, 1);
}

void BM_RecoverL1Late(benchmark::State& state) {
  static const std::vector<uint8_t> blob = entry().damaged({60}, 9, 7 * entry().k);
  run_recovery(state, blob, 1);
}

void BM_RecoverL3(benchmark::State& state) {
  static const std::vector<uint8_t> blob = entry().damaged({20, 90}, 9);
  run_recovery(state, blob, 3);
}

void BM_Chase1Sweep(benchmark::State& state) {
  const Entry& e = entry();
  static const std::vector<uint8_t> blob = entry().damaged({5}, 12);  // beyond Chase-1: the sweep runs to the end
  const uint8_t* cw = blob.data() + 5 * e.cw;
  std::vector<uint8_t> out(64 * e.k);
  ChaseCounters c;
  set_worker_count(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) chase1_search(cw, e.cw, e.k, &e.code, out.data(), 64, nullptr, 0, &c, -1);
  state.counters["trials"] = c.trials;
  state.counters["split"] = c.split;
  state.counters["trials_per_s"] = benchmark::Counter(static_cast<double>(c.trials), benchmark::Counter::kIsRate);
  state.SetLabel("m=" + std::to_string(e.code.m) + " t=" + std::to_string(e.code.t));
}

void BM_TrialCopyAndChecksum(benchmark::State& state) {
  const Entry& e = entry();
  std::vector<uint8_t> block(e.payload.begin() + 10 * static_cast<long>(e.k),
                             e.payload.begin() + 11 * static_cast<long>(e.k));
  for (auto _ : state) {
    std::vector<uint8_t> trial(e.payload);
    std::memcpy(trial.data() + 10 * e.k, block.data(), e.k);
    benchmark::DoNotOptimize(crc16(trial.data(), trial.size()));
  }
}

void BM_TrialCombined(benchmark::State& state) {
  const Entry& e = entry();
  std::vector<uint8_t> block(e.payload.begin() + 10 * static_cast<long>(e.k),
                             e.payload.begin() + 11 * static_cast<long>(e.k));
  uint16_t region = crc16_update(0, e.payload.data() + 10 * e.k, e.k);
  for (auto _ : state) {
    uint16_t diff = static_cast<uint16_t>(region ^ crc16_update(0, block.data(), e.k));
    benchmark::DoNotOptimize(e.crc ^ crc16_zeros(diff, PAYLOAD - 11 * e.k));
  }
}

}  // namespace

BENCHMARK(BM_TrialCopyAndChecksum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrialCombined)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chase1Sweep)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1)->Arg(8);
BENCHMARK(BM_RecoverL1)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1)->Arg(8);
BENCHMARK(BM_RecoverL1Late)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1)->Arg(8);
BENCHMARK(BM_RecoverL3)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1)->Arg(8);
