// Decoding costs: clean-codeword throughput, one damaged 512 KiB codeword at
// m = 22 (target under 1 ms with t errors), root finding alone against the
// plain Chien search it replaces, one trial decode of the Chase search
// (target a few microseconds at m = 22, t = 8), and field products.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "bch/candidates.h"
#include "bch/catalogue.h"
#include "bch/decode.h"
#include "bch/encode.h"
#include "bch/gf.h"
#include "bch/gf_kernels.h"
#include "bch/trial.h"

using namespace ozarn;

namespace {

std::vector<uint8_t> random_data(size_t n, uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void flip(uint8_t* s, uint64_t pos) { s[pos / 8] ^= static_cast<uint8_t>(0x80 >> (pos % 8)); }

// A full-length codeword of the code with `errors` random bit errors.
std::vector<uint8_t> damaged_codeword(const BchCode& code, int errors, uint64_t seed) {
  const uint64_t k = bch_data_bytes(code);
  const std::vector<uint8_t> data = random_data(k, seed);
  std::vector<uint8_t> cw(k + bch_parity_bytes(code));
  bch_encode_codeword(data.data(), k, code, cw.data());
  std::mt19937_64 rng(seed);
  std::set<uint64_t> pos;
  while (static_cast<int>(pos.size()) < errors) pos.insert(rng() % (8 * k + code.parity_bits));
  for (uint64_t p : pos) flip(cw.data(), p);
  return cw;
}

const BchCode& code_of(int64_t id) { return *bch_code_by_id(static_cast<uint32_t>(id)); }

// Decoding a blob of clean codewords: the remainder check and the copy.
void BM_DecodeCleanBlob(benchmark::State& state) {
  const BchCode& code = code_of(state.range(0));
  const std::vector<uint8_t> src = random_data(4 << 20);
  std::vector<uint8_t> blob(bch_protected_size(src.size(), code));
  bch_encode_blob(src.data(), src.size(), code, blob.data());
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    int corrected = 0;
    benchmark::DoNotOptimize(bch_decode_blob(blob.data(), blob.size(), src.size(), code, dst.data(), &corrected));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
  state.SetLabel("m=" + std::to_string(code.m) + " t=" + std::to_string(code.t));
}
BENCHMARK(BM_DecodeCleanBlob)->Arg(11)->Arg(44)->Arg(80)->Arg(82);

// One full 512 KiB codeword at m = 22 with t errors (id 80: t = 8, id 82:
// t = 32).  Target: under 1 ms.
void BM_DecodeDamagedCodeword(benchmark::State& state) {
  const BchCode& code = code_of(state.range(0));
  const std::vector<uint8_t> cw = damaged_codeword(code, code.t, 7);
  const uint64_t k = bch_data_bytes(code);
  std::vector<uint8_t> dst(k);
  gf_tables(code.m);
  for (auto _ : state) {
    int corrected = 0;
    if (bch_decode_codeword(cw.data(), cw.size(), k, code, dst.data(), &corrected) != 0 || corrected != code.t)
      state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k));
  state.SetLabel("m=22 t=" + std::to_string(code.t) + " (target < 1 ms)");
}
BENCHMARK(BM_DecodeDamagedCodeword)->Arg(80)->Arg(82)->Unit(benchmark::kMicrosecond);

// The locator of t errors in a full m = 22 codeword, and its roots.
std::vector<uint32_t> locator_of(const BchCode& code, const std::vector<uint8_t>& cw, int& L) {
  const GfTables* tb = gf_tables(code.m);
  const uint64_t k = bch_data_bytes(code);
  std::vector<uint32_t> S(2 * code.t);
  bch_syndromes(cw.data(), cw.size(), k, code.m, code.t, code.parity_bits, *bch_encoder_for(code), *tb, S.data());
  std::vector<uint32_t> C(BCH_LOCATOR_CAPACITY);
  L = bch_berlekamp_massey(S.data(), code.t, tb->poly, tb->m, C.data());
  return C;
}

// Root finding alone (factoring over GF(2^m)) for a locator of degree t.
void BM_RootFinding(benchmark::State& state) {
  const BchCode& code = code_of(state.range(0));
  const std::vector<uint8_t> cw = damaged_codeword(code, code.t, 9);
  int L = 0;
  const std::vector<uint32_t> C = locator_of(code, cw, L);
  const GfTables* tb = gf_tables(code.m);
  const GfKernels& k = state.range(1) ? gf_kernels() : gf_kernels_portable();
  for (auto _ : state) {
    uint32_t roots[32];
    benchmark::DoNotOptimize(k.roots(C.data(), L, *tb, roots));
  }
  state.SetLabel(std::string("degree ") + std::to_string(L) + " m=" + std::to_string(code.m) + " " + k.name);
}
BENCHMARK(BM_RootFinding)
    ->Args({80, 1})
    ->Args({82, 1})
    ->Args({44, 1})
    ->Args({80, 0})
    ->Unit(benchmark::kMicrosecond);

// The splitting test (x^(2^m) mod M, m = 22) of a random monic locator of
// degree D that has no L distinct roots, per kernel build: 0 portable,
// 1 carry-less multiply, 2 its 256-bit form.
void BM_SplittingTest(benchmark::State& state) {
  const GfKernels* builds[] = {&gf_kernels_portable(), gf_kernels_clmul(), gf_kernels_vclmul()};
  const GfKernels* k = builds[state.range(1)];
  if (!k) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  const GfTables& tb = *gf_tables(22);
  const int D = static_cast<int>(state.range(0));
  std::mt19937 rng(4);
  std::vector<uint32_t> M(D + 1);
  for (auto& c : M) c = rng() & tb.n;
  M[D] = 1;
  for (auto _ : state) {
    uint32_t roots[32];
    benchmark::DoNotOptimize(k->split_roots(M.data(), D, tb, roots));
  }
  state.SetLabel(std::string("degree ") + std::to_string(D) + " " + k->name);
}
BENCHMARK(BM_SplittingTest)
    ->ArgsProduct({{8, 16, 32}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The plain Chien search over every position of the same codeword, with
// the field's table products: what the factoring replaces.
void BM_ChienSearchReference(benchmark::State& state) {
  const BchCode& code = code_of(state.range(0));
  const std::vector<uint8_t> cw = damaged_codeword(code, code.t, 9);
  int L = 0;
  const std::vector<uint32_t> C = locator_of(code, cw, L);
  const GfTables& tb = *gf_tables(code.m);
  const uint64_t N = 8 * bch_data_bytes(code) + code.parity_bits;
  for (auto _ : state) {
    const uint32_t x0 = a_pow_neg(N - 1, tb);
    uint32_t term[33], step[33];
    uint32_t xp = 1;
    for (int i = 0; i <= L; ++i) {
      term[i] = gf_mul(C[i], xp, tb);
      step[i] = a_pow(i, tb);
      xp = gf_mul(xp, x0, tb);
    }
    int found = 0;
    for (uint64_t j = 0; j < N && found < L; ++j) {
      uint32_t sum = 0;
      for (int i = 0; i <= L; ++i) sum ^= term[i];
      found += sum == 0;
      for (int i = 1; i <= L; ++i) term[i] = gf_mul(term[i], step[i], tb);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel("degree " + std::to_string(L) + " over " + std::to_string(N) + " positions");
}
BENCHMARK(BM_ChienSearchReference)->Arg(80)->Unit(benchmark::kMillisecond)->Iterations(3);

// One trial of a Chase-1 sweep at m = 22: the syndromes adjusted for one
// flipped position and the trial decode.  The word has t + 1 errors, so
// nearly every position gives a locator that the degree check or the
// splitting test rejects.  Target: a few microseconds.
struct TrialSetup {
  const BchCode* code;
  std::vector<uint8_t> cw;
  std::unique_ptr<BchEncoder> enc;
  const GfTables* tb = nullptr;
  std::vector<uint32_t> S;
  uint64_t len = 0, N = 0;
  explicit TrialSetup(int64_t id) : code(&code_of(id)) {
    cw = damaged_codeword(*code, code->t + 1, 11);
    len = bch_data_bytes(*code);
    N = 8 * len + code->parity_bits;
    if (bch_prepare_trial(cw.data(), cw.size(), len, *code, enc, tb, S) != 0) enc.reset();
  }
};

void BM_TrialDecode(benchmark::State& state) {
  TrialSetup ts(state.range(0));
  if (!ts.enc) {
    state.SkipWithError("word decodes without trials");
    return;
  }
  const int t = ts.code->t;
  std::vector<uint32_t> Sp(2 * t);
  std::vector<uint8_t> dst(ts.len);
  BchTrialStats st;
  uint64_t q = 0;
  for (auto _ : state) {
    q = (q + 7919) % ts.N;
    bch_trial_syndromes(ts.S.data(), t, ts.N, &q, 1, *ts.tb, Sp.data());
    benchmark::DoNotOptimize(bch_trial_decode(Sp.data(), ts.cw.data(), ts.cw.size(), ts.len, ts.code->m, t,
                                              ts.code->parity_bits, &q, 1, *ts.tb, *ts.enc, dst.data(), &st));
  }
  state.counters["split"] = st.split;
  state.SetLabel("m=22 t=" + std::to_string(t) + " (target a few us)");
}
BENCHMARK(BM_TrialDecode)->Arg(80)->Arg(81)->Arg(82)->Unit(benchmark::kMicrosecond);

// The trial decode of a locator that passes the splitting test: two
// positions of a t + 2 error word flipped, leaving t errors to find.
void BM_TrialDecodeAccepted(benchmark::State& state) {
  const BchCode& code = code_of(state.range(0));
  const uint64_t len = bch_data_bytes(code);
  const uint64_t N = 8 * len + code.parity_bits;
  std::vector<uint8_t> cw = damaged_codeword(code, 0, 13);
  std::vector<uint64_t> tests{N / 3, N / 2};
  for (uint64_t q : tests) flip(cw.data(), q);
  std::mt19937_64 rng(5);
  for (int i = 0; i < code.t; ++i) flip(cw.data(), rng() % (N / 4));
  std::unique_ptr<BchEncoder> enc;
  const GfTables* tb = nullptr;
  std::vector<uint32_t> S;
  if (bch_prepare_trial(cw.data(), cw.size(), len, code, enc, tb, S) != 0) {
    state.SkipWithError("word decodes without trials");
    return;
  }
  std::vector<uint32_t> Sp(2 * code.t);
  bch_trial_syndromes(S.data(), code.t, N, tests.data(), 2, *tb, Sp.data());
  std::vector<uint8_t> dst(len);
  BchTrialStats st;
  for (auto _ : state)
    if (bch_trial_decode(Sp.data(), cw.data(), cw.size(), len, code.m, code.t, code.parity_bits, tests.data(), 2,
                         *tb, *enc, dst.data(), &st) != 1)
      state.SkipWithError("trial failed");
  state.SetLabel("m=22 t=" + std::to_string(code.t) + ": factoring, copy and remainder check");
}
BENCHMARK(BM_TrialDecodeAccepted)->Arg(80)->Unit(benchmark::kMicrosecond);

// A real Chase-1 sweep over all N positions of one m = 22 codeword with
// t + 1 errors, the way the repair search runs it: the flip contribution of
// position j + 1 is that of j times alpha^-i per syndrome.  Target: well
// under the 120 s repair budget.
void BM_Chase1Sweep(benchmark::State& state) {
  TrialSetup ts(state.range(0));
  if (!ts.enc) {
    state.SkipWithError("word decodes without trials");
    return;
  }
  const GfTables& tb = *ts.tb;
  const int t = ts.code->t;
  std::vector<uint32_t> Sp(2 * t), contrib(2 * t), step(2 * t);
  std::vector<uint8_t> dst(ts.len);
  BchTrialStats st;
  for (auto _ : state) {
    st = BchTrialStats{};
    for (int i = 1; i <= 2 * t; ++i) {
      contrib[i - 1] = a_pow(static_cast<uint64_t>(i) * (ts.N - 1), tb);
      step[i - 1] = a_pow_neg(static_cast<uint64_t>(i), tb);
    }
    for (uint64_t q = 0; q < ts.N; ++q) {
      for (int i = 0; i < 2 * t; ++i) Sp[i] = ts.S[i] ^ contrib[i];
      bch_trial_decode(Sp.data(), ts.cw.data(), ts.cw.size(), ts.len, ts.code->m, t, ts.code->parity_bits, &q, 1,
                       tb, *ts.enc, dst.data(), &st);
      gf_mul_array(contrib.data(), step.data(), 2 * t, tb);
    }
  }
  state.counters["trials"] = st.trials;
  state.counters["split"] = st.split;
  state.counters["codewords"] = st.codewords;
  state.SetLabel("m=22 t=" + std::to_string(t) + ", all " + std::to_string(ts.N) + " positions (target << 120 s)");
}
BENCHMARK(BM_Chase1Sweep)->Arg(80)->Unit(benchmark::kMillisecond)->Iterations(1);

// Candidate list of a 1 MiB blob at m = 22, t = 8 whose second codeword
// has t + 1 errors (the other codeword is clean): what entry decoding pays
// when a blob fails.
void BM_BlobCandidates(benchmark::State& state) {
  const BchCode& code = code_of(state.range(0));
  const uint64_t L = 1 << 20, k = bch_data_bytes(code);
  const std::vector<uint8_t> src = random_data(L);
  std::vector<uint8_t> blob(bch_protected_size(L, code));
  bch_encode_blob(src.data(), L, code, blob.data());
  std::mt19937_64 rng(3);
  const uint64_t off = k + bch_parity_bytes(code), N = 8 * (L - k) + code.parity_bits;
  for (int i = 0; i <= code.t; ++i) flip(blob.data() + off, rng() % N);
  int n = 0;
  for (auto _ : state) {
    BlobCandidates c;
    n = bch_blob_candidates_compact(blob.data(), blob.size(), L, code, c, 16);
    benchmark::DoNotOptimize(n);
  }
  state.counters["candidates"] = n;
  state.SetLabel("1 MiB blob, m=22 t=" + std::to_string(code.t) + ", one codeword with t+1 errors");
}
BENCHMARK(BM_BlobCandidates)->Arg(80)->Unit(benchmark::kMillisecond);

// Field products: a dependent chain, so this is latency per product.
void BM_GfMul(benchmark::State& state) {
  const GfTables& tb = *gf_tables(static_cast<int>(state.range(0)));
  uint32_t a = 0x12345 & tb.n, b = 0x2345 & tb.n;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) a = gf_mul(a, b, tb) ^ 1;
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  state.SetLabel("m=" + std::to_string(tb.m) + (tb.shift_multiply ? " carry-less" : " tables"));
}
BENCHMARK(BM_GfMul)->Arg(13)->Arg(16)->Arg(22);

}  // namespace
