// Candidate list decoding against a plain version written here that follows
// the procedure with real copies of the codeword (locate, flip, decode each
// copy), and the compact blob form against the full-copy form.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "bch/candidates.h"
#include "bch/catalogue.h"
#include "bch/decode.h"
#include "bch/encode.h"
#include "bch/gf.h"
#include "support/bch_reference.h"

using namespace ozarn;
using ozarn_test::ref_bit;

namespace {

using Bytes = std::vector<uint8_t>;

// The lookup result is dereferenced unchecked, so the id has to exist in the catalogue.
const BchCode& code_of(int id) { return *bch_code_by_id(static_cast<uint32_t>(id)); }

// Bit 0 is the top bit of byte 0; position 10 is mask 0x20 in byte 1. Flipping the same position
// twice restores it.
void flip(uint8_t* s, uint64_t pos) { s[pos / 8] ^= static_cast<uint8_t>(0x80 >> (pos % 8)); }

bool is_codeword(const BchCode& code, const Bytes& w, uint64_t len) {
  return bch_is_codeword(w.data(), len, w.data() + len, *bch_encoder_for(code));
}

// The codeword candidates step by step on copies.
std::vector<Bytes> plain_codeword_candidates(const Bytes& cw, uint64_t len, const BchCode& code, int max) {
  std::vector<Bytes> out;
  if (max < 1) return out;
  // At most 16 candidates are returned, whatever larger max is asked for.
  const size_t cap = static_cast<size_t>(std::min(max, 16));
  const int t = code.t;
  const uint64_t N = 8 * len + code.parity_bits;
  uint64_t P1[32], P2[32];
  // A count of 0 means nothing was located, as for a valid codeword, and a negative one means
  // locating failed; both end with an empty list.
  const int c1 = bch_locate_errors(cw.data(), cw.size(), len, code, P1);
  if (c1 <= 0) return out;
  // The located errors are flipped on a copy and the result is located again. The second count
  // shows whether the first correction landed on a codeword (0), needs further flips, or cannot be
  // resolved.
  Bytes W = cw;
  for (int i = 0; i < c1; ++i) flip(W.data(), P1[i]);
  const int c2 = bch_locate_errors(W.data(), W.size(), len, code, P2);
  if (c2 >= 0 && c2 <= t) {
    std::vector<uint64_t> D;
    // D collects the flips that lead from cw to the twice-corrected word. A position present in
    // both rounds cancels out, so D is the symmetric difference: P1 = {5, 9} and P2 = {9, 12} give
    // {5, 12}.
    if (c2 == 0) {
      D.assign(P1, P1 + c1);
    } else {
      for (int i = 0; i < c1; ++i)
        if (std::find(P2, P2 + c2, P1[i]) == P2 + c2) D.push_back(P1[i]);
      for (int i = 0; i < c2; ++i)
        if (std::find(P1, P1 + c1, P2[i]) == P1 + c1) D.push_back(P2[i]);
    }
    Bytes x = cw;
    for (uint64_t d : D) flip(x.data(), d);
    // D may hold more than t positions, so the result is verified as a codeword before its data
    // part is kept.
    if (is_codeword(code, x, len)) out.emplace_back(x.begin(), x.begin() + static_cast<long>(len));
  }
  // Q holds the single-bit trials: the second-round positions if there are any, otherwise the
  // direct neighbours of the first-round ones. The guards keep neighbours within 0..N-1 and stop
  // the unsigned position from wrapping below 0.
  std::vector<uint64_t> Q;
  const size_t qcap = 2 * t + 2;
  if (c2 >= 1) {
    Q.assign(P2, P2 + std::min<size_t>(c2, qcap));
  } else {
    for (int i = 0; i < c1 && Q.size() < qcap; ++i) {
      if (P1[i] > 0) Q.push_back(P1[i] - 1);
      if (Q.size() < qcap && P1[i] + 1 < N) Q.push_back(P1[i] + 1);
    }
  }
  // Removes repeats by moving the last entry into the gap, and leaves i in place so the moved
  // entry is compared too. {1, 1, 3, 7} becomes {1, 7, 3}. This order decides the order of the
  // candidates, which the tests compare exactly.
  for (size_t e = 0; e < Q.size(); ++e)
    for (size_t i = e + 1; i < Q.size();) {
      if (Q[i] == Q[e]) {
        Q[i] = Q.back();
        Q.pop_back();
      } else {
        ++i;
      }
    }
  // Flipping one bit and then decoding reaches words with t + 1 errors when the flipped bit is one
  // of them. Trials that fail to decode, or that give data already listed, add nothing.
  for (size_t i = 0; i < Q.size() && out.size() < cap; ++i) {
    Bytes x = cw;
    flip(x.data(), Q[i]);
    Bytes d(len);
    if (bch_decode_codeword(x.data(), x.size(), len, code, d.data(), nullptr) != 0) continue;
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

// The blob candidates step by step with whole blobs.
std::vector<Bytes> plain_blob_candidates(const Bytes& blob, uint64_t L, const BchCode& code, int max) {
  std::vector<Bytes> out;
  if (max < 1) return out;
  const size_t cap = static_cast<size_t>(std::min(max, 16));
  // An empty payload is a single codeword of parity alone. Its candidates would be identical empty
  // strings, so the list holds one at most.
  if (L == 0) {
    std::vector<Bytes> c = plain_codeword_candidates(blob, 0, code, max);
    return c.empty() ? c : std::vector<Bytes>{Bytes{}};
  }
  const uint64_t k = bch_data_bytes(code), p = bch_parity_bytes(code);
  Bytes base(L);
  struct Chunk {
    uint64_t pos, len, off;
    bool ok;
  };
  std::vector<Chunk> chunks;
  bool any_failed = false;
  // The loop step reads the chunk that the body has just pushed. pos advances by data bytes and
  // off by data plus parity, because base has no parity while the blob does.
  for (uint64_t pos = 0, off = 0; pos < L; pos += chunks.back().len, off += chunks.back().len + p) {
    Chunk c{pos, std::min(k, L - pos), off, false};
    std::copy(blob.begin() + static_cast<long>(off), blob.begin() + static_cast<long>(off + c.len),
              base.begin() + static_cast<long>(pos));
    c.ok = bch_decode_codeword(blob.data() + off, c.len + p, c.len, code, base.data() + pos, nullptr) == 0;
    any_failed = any_failed || !c.ok;
    chunks.push_back(c);
  }
  // When some codewords failed, the search is confined to those; when none did, it covers them
  // all, since the error must then lie in a wrong decode.
  for (const Chunk& c : chunks) {
    if (out.size() >= cap) break;
    if (any_failed && c.ok) continue;
    Bytes cw(blob.begin() + static_cast<long>(c.off), blob.begin() + static_cast<long>(c.off + c.len + p));
    for (const Bytes& cand : plain_codeword_candidates(cw, c.len, code, 16)) {
      if (out.size() >= cap) break;
      // Each candidate starts from a fresh baseline, so it differs from it in one codeword at
      // most. Comparing whole payloads also merges equal results that come from different
      // codewords.
      Bytes b = base;
      std::copy(cand.begin(), cand.end(), b.begin() + static_cast<long>(c.pos));
      if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    }
  }
  return out;
}

std::vector<Bytes> library_codeword_candidates(const Bytes& cw, uint64_t len, const BchCode& code, int max) {
  // Room for 16 candidates, packed back to back at len bytes each. The extra byte and the minimum
  // of 1 keep the buffer non-empty when len is 0.
  Bytes out(16 * std::max<uint64_t>(len, 1) + 1, 0);
  const int n = bch_codeword_candidates(cw.data(), cw.size(), len, code, out.data(), max);
  EXPECT_GE(n, 0);
  std::vector<Bytes> v;
  for (int i = 0; i < n; ++i)
    v.emplace_back(out.begin() + static_cast<long>(i * len), out.begin() + static_cast<long>((i + 1) * len));
  return v;
}

Bytes random_bytes(size_t n, std::mt19937& rng) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The set makes the positions distinct, so exactly count bits change; a repeated position would
// undo itself. count must not exceed N, or the loop would never finish, which is why callers clamp
// it.
void flip_random(uint8_t* s, uint64_t N, int count, std::mt19937_64& rng) {
  std::set<uint64_t> pos;
  while (static_cast<int>(pos.size()) < count) pos.insert(rng() % N);
  for (uint64_t q : pos) flip(s, q);
}

}  // namespace

// Compares the library with the plain procedure on random codewords around the correction limit,
// including the order of the candidates.
TEST(BchCodewordCandidates, SameListAsThePlainProcedure) {
  std::mt19937 rng(60);
  std::mt19937_64 rng64(60);
  int nonempty = 0, total = 0;
  for (int id : {1, 2, 3, 4, 5, 7, 9, 11, 14, 16, 22, 27, 40, 46}) {
    const BchCode& code = code_of(id);
    for (int i = 0; i < 25; ++i) {
      // Every fifth round uses a codeword without data; the others use 1 to 150 bytes, capped at
      // what the code can hold.
      const uint64_t len = std::min<uint64_t>(bch_data_bytes(code), i % 5 == 0 ? 0 : 1 + rng() % 150);
      const Bytes data = random_bytes(len, rng);
      Bytes cw(len + bch_parity_bytes(code));
      bch_encode_codeword(data.data(), len, code, cw.data());
      const uint64_t N = 8 * len + code.parity_bits;
      // Gives t - 1 to t + 2 errors, but at least one: for t = 1 the draws 0 to 3 become 1, 1, 2
      // and 3. Both sides of the limit are covered.
      const int errors = std::min<int>(static_cast<int>(N), std::max(1, code.t - 1 + static_cast<int>(rng() % 4)));
      flip_random(cw.data(), N, errors, rng64);
      // 16 is the full list; 3 makes the early stop at the cap matter.
      for (int max : {16, 3}) {
        const std::vector<Bytes> want = plain_codeword_candidates(cw, len, code, max);
        const std::vector<Bytes> got = library_codeword_candidates(cw, len, code, max);
        ASSERT_EQ(got, want) << "id " << id << " len " << len << " errors " << errors << " max " << max;
        ++total;
        nonempty += !got.empty();
        if (errors <= code.t && max == 16) {
          // The standard decode comes first.
          ASSERT_FALSE(got.empty());
          EXPECT_EQ(got[0], data) << id;
        }
      }
    }
  }
  // Two empty lists also compare equal, so more than a third of the 700 comparisons must have
  // produced candidates.
  EXPECT_GT(nonempty, total / 3);
}

// Checks the return values at the edges: nothing to correct, a max of 0, a wrong length, and a max
// below and above 16.
TEST(BchCodewordCandidates, Limits) {
  std::mt19937 rng(61);
  const BchCode& code = code_of(11);
  const Bytes data = random_bytes(100, rng);
  Bytes cw(110);
  bch_encode_codeword(data.data(), 100, code, cw.data());
  // Sized for 40 candidates, the largest max passed below, so that exceeding the cap of 16 would
  // show up in the count rather than overrun the buffer.
  Bytes out(40 * 100);
  EXPECT_EQ(bch_codeword_candidates(cw.data(), cw.size(), 100, code, out.data(), 16), 0);  // valid codeword
  Bytes bad = cw;
  flip(bad.data(), 0);
  flip(bad.data(), 2);  // neighbours 1 and 3, and 1 twice: tried once
  flip(bad.data(), 8 * 110 - 1 - 0);
  EXPECT_EQ(bch_codeword_candidates(bad.data(), bad.size(), 100, code, out.data(), 0), 0);
  // One byte short of data plus parity is an error, -1, as distinct from an empty list, 0.
  EXPECT_EQ(bch_codeword_candidates(bad.data(), bad.size() - 1, 100, code, out.data(), 16), -1);
  const int n3 = bch_codeword_candidates(bad.data(), bad.size(), 100, code, out.data(), 3);
  EXPECT_GE(n3, 1);
  EXPECT_LE(n3, 3);
  const int n40 = bch_codeword_candidates(bad.data(), bad.size(), 100, code, out.data(), 40);
  EXPECT_LE(n40, 16);
  // The first candidate is the original data, because the three flipped bits are within reach of
  // standard decoding.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(library_codeword_candidates(bad, 100, code, 40), plain_codeword_candidates(bad, 100, code, 40));
}

TEST(BchBlobCandidates, FullAndCompactFormsMatchThePlainProcedure) {
  std::mt19937 rng(62);
  std::mt19937_64 rng64(62);
  int most = 0;
  for (int id : {1, 2, 4, 7, 11, 16}) {
    const BchCode& code = code_of(id);
    const uint64_t k = bch_data_bytes(code), p = bch_parity_bytes(code);
    for (int i = 0; i < 16; ++i) {
      // Cycles through an empty payload, exactly one full codeword, and random lengths up to four
      // codewords, most of which end in a short one.
      const uint64_t L = i % 4 == 0 ? 0 : i % 4 == 1 ? k : 1 + rng() % (4 * k);
      const Bytes data = random_bytes(L, rng);
      const uint64_t size = bch_protected_size(L, code);
      Bytes blob(size);
      bch_encode_blob(data.data(), L, code, blob.data());
      // Damage some codewords: at most t errors (decodes) or a few more.
      const uint64_t count = L == 0 ? 1 : (L + k - 1) / k;
      for (uint64_t c = 0, off = 0, pos = 0; c < count; ++c) {
        const uint64_t len = L == 0 ? 0 : std::min(k, L - pos);
        const uint64_t N = 8 * len + code.parity_bits;
        // Draws 0 to t + 2 errors per codeword, so one blob can mix intact, correctable and
        // failing codewords.
        const int e = static_cast<int>(rng() % (code.t + 3));
        flip_random(blob.data() + off, N, std::min<int>(e, static_cast<int>(N)), rng64);
        off += len + p;
        pos += len;
      }
      for (int max : {16, 5}) {
        const std::vector<Bytes> want = plain_blob_candidates(blob, L, code, max);
        Bytes out(16 * std::max<uint64_t>(L, 1));
        const int n = bch_blob_candidates(blob.data(), size, L, code, out.data(), max);
        // The count is compared first, because the loop below indexes want up to n.
        ASSERT_EQ(n, static_cast<int>(want.size())) << "id " << id << " L " << L;
        most = std::max(most, n);
        for (int j = 0; j < n; ++j)
          ASSERT_TRUE(std::equal(want[j].begin(), want[j].end(), out.begin() + static_cast<long>(j * L)))
              << "id " << id << " L " << L << " candidate " << j;
        BlobCandidates compact;
        ASSERT_EQ(bch_blob_candidates_compact(blob.data(), size, L, code, compact, max), n);
        ASSERT_EQ(compact.patches.size(), static_cast<size_t>(n));
        // Applying patch j to a fresh copy of the baseline must rebuild the same payload as the
        // full form. The bounds are asserted before the copy so that a bad offset cannot write
        // past b.
        for (int j = 0; j < n; ++j) {
          Bytes b = compact.baseline;
          const BlobCandidatePatch& patch = compact.patches[j];
          ASSERT_LE(patch.data_offset + patch.data.size(), L);
          std::copy(patch.data.begin(), patch.data.end(), b.begin() + static_cast<long>(patch.data_offset));
          ASSERT_EQ(b, want[j]);
          ASSERT_LE(patch.data.size(), k);  // one codeword's data, not a whole payload
        }
      }
    }
  }
  EXPECT_GE(most, 5);  // the cap and the de-duplication were exercised
}

// All codewords decode but the caller's CRC rejected the blob: candidates
// come from the codewords with located errors, each differing from the
// baseline in that codeword only; here every codeword's candidates are its
// standard decode, so the baseline itself is the one candidate.
TEST(BchBlobCandidates, NoFailedCodewordSearchesEveryCodeword) {
  std::mt19937 rng(63);
  const BchCode& code = code_of(11);
  const uint64_t k = bch_data_bytes(code), p = bch_parity_bytes(code);
  const uint64_t L = 3 * k;
  const Bytes data = random_bytes(L, rng);
  Bytes blob(bch_protected_size(L, code));
  bch_encode_blob(data.data(), L, code, blob.data());
  flip(blob.data(), 5);                        // codeword 0
  // Position 8k + 3 is counted from the start of codeword 2 and lies past its k data bytes, so the
  // payload is unaffected while the codeword still has an error to locate.
  flip(blob.data() + 2 * (k + p), 8 * k + 3);  // codeword 2, a parity bit
  BlobCandidates c;
  const int n = bch_blob_candidates_compact(blob.data(), blob.size(), L, code, c, 16);
  // Codeword 1 is intact and yields nothing. Codewords 0 and 2 both lead back to the baseline, and
  // the second copy is dropped as a duplicate.
  ASSERT_EQ(n, 1);
  EXPECT_EQ(c.baseline, data);
  // The patch that remains is from codeword 0, which is searched first.
  EXPECT_EQ(c.patches[0].data_offset, 0u);
  EXPECT_EQ(c.patches[0].data, Bytes(data.begin(), data.begin() + static_cast<long>(k)));
}

TEST(BchBlobCandidates, EmptyBlobAndSizes) {
  const BchCode& code = code_of(11);
  // Ten zero bytes are the parity of an empty payload, so the flip below is a single correctable
  // error.
  Bytes blob(10, 0);
  flip(blob.data(), 3);
  BlobCandidates c;
  EXPECT_EQ(bch_blob_candidates_compact(blob.data(), 10, 0, code, c, 16), 1);
  EXPECT_EQ(bch_blob_candidates_compact(blob.data(), 9, 0, code, c, 16), -1);
  EXPECT_EQ(bch_blob_candidates_compact(blob.data(), 10, 0, code, c, 0), 0);
  // The one candidate is zero bytes long, so a one-byte buffer is enough.
  uint8_t out[1];
  EXPECT_EQ(bch_blob_candidates(blob.data(), 10, 0, code, out, 16), 1);
}
