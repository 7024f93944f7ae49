// Candidate list decoding.
//
// Codeword: locate errors (P1); decode a second time on the word with P1
// applied (P2) and offer the combined flips as candidate 0 when they give a
// codeword; then flip one bit next to each located position (the positions
// of P2 when there are any, else the neighbours of P1's positions) and keep
// every distinct standard decode.  Every "copy of the codeword with these
// bits flipped, then decode it" runs on adjusted syndromes instead of a
// copy (decode_internal.h), with the same outcome.
//
// Blob: decode every codeword into a baseline; the candidates of a failed
// codeword (or of every codeword when none failed) each give one blob that
// differs from the baseline in that codeword's data only.  The compact form
// keeps the baseline once and one data patch per candidate.
#include "bch/candidates.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bch/decode.h"
#include "bch/decode_internal.h"

namespace ozarn {

namespace {

// Positions of a that do not occur in b, in a's order, appended to out.
int append_missing(const uint64_t* a, int na, const uint64_t* b, int nb, uint64_t* out, int n) {
  for (int i = 0; i < na; ++i)
    if (std::find(b, b + nb, a[i]) == b + nb) out[n++] = a[i];
  return n;
}

// Candidate codewords of one received codeword as data patches, in order,
// pairwise different.  -1 when the size does not fit or storage fails.
int codeword_candidates(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, int cap,
                        std::vector<std::vector<uint8_t>>& out) {
  out.clear();
  BchWord w;
  if (bch_read_word(codeword, size, len, code, false, w) != 0) return -1;
  if (w.clean) return 0;  // bch_locate_errors returns 0
  if (bch_word_syndromes(w) != 0) return -1;
  const int t = code.t;

  // P1: the located positions of the received word.
  BchLocated p1;
  if (!bch_locate_from_syndromes(w.S, code, w.N, *w.tables, BCH_MAX_POSITIONS, p1) || p1.count == 0) return 0;
  const int c1 = p1.count;

  // P2: located positions of the word with P1 applied.
  BchLocated p2;
  const int c2 = bch_locate_flipped(w, p1.pos, c1, p2);
  if (c2 >= 0 && c2 <= t) {
    uint64_t D[2 * BCH_MAX_POSITIONS];
    int nd;
    if (c2 == 0) {
      std::copy(p1.pos, p1.pos + c1, D);
      nd = c1;
    } else {
      nd = append_missing(p1.pos, c1, p2.pos, c2, D, 0);
      nd = append_missing(p2.pos, c2, p1.pos, c1, D, nd);
    }
    uint32_t S[BCH_MAX_SYNDROMES];
    bch_flipped_syndromes(w, D, nd, S);
    if (bch_syndromes_clear(S, t)) {
      out.emplace_back(len);
      bch_copy_flipped(codeword, len, D, nd, nullptr, 0, out.back().data());
    }
  }

  // Neighbour list.
  const int qcap = 2 * t + 2;
  uint64_t Q[2 * 32 + 2];
  int nq = 0;
  if (c2 >= 1) {
    nq = std::min(c2, qcap);
    std::copy(p2.pos, p2.pos + nq, Q);
  } else {
    for (int i = 0; i < c1 && nq < qcap; ++i) {
      const uint64_t d = p1.pos[i];
      if (d > 0) Q[nq++] = d - 1;
      if (nq < qcap && d + 1 < w.N) Q[nq++] = d + 1;
    }
  }
  // Duplicates: an entry equal to an earlier one is replaced by the last
  // entry, and that slot is examined again.
  for (int e = 0; e < nq; ++e)
    for (int i = e + 1; i < nq;) {
      if (Q[i] == Q[e]) {
        Q[i] = Q[--nq];
      } else {
        ++i;
      }
    }

  std::vector<uint8_t> data(len);
  for (int i = 0; i < nq && static_cast<int>(out.size()) < cap; ++i) {
    BchLocated fix;
    if (bch_decode_flipped(w, &Q[i], 1, fix) != 0) continue;
    bch_copy_flipped(codeword, len, &Q[i], 1, fix.pos, fix.count, data.data());
    bool seen = false;
    for (const auto& c : out) seen = seen || c == data;
    if (!seen) out.push_back(data);
  }
  return static_cast<int>(out.size());
}

}  // namespace

int bch_codeword_candidates(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, uint8_t* out,
                            int max) {
  if (max < 1) return 0;
  const int cap = std::min(max, BCH_MAX_CANDIDATES);
  std::vector<std::vector<uint8_t>> found;
  const int n = codeword_candidates(codeword, size, len, code, cap, found);
  for (int i = 0; i < n; ++i)
    if (len > 0) std::memcpy(out + static_cast<size_t>(i) * len, found[i].data(), len);
  return n;
}

int bch_blob_candidates_compact(const uint8_t* blob, uint64_t size, uint64_t L, const BchCode& code,
                                BlobCandidates& out, int max) {
  out.baseline.clear();
  out.patches.clear();
  if (max < 1) return 0;
  const int cap = std::min(max, BCH_MAX_CANDIDATES);
  const uint64_t k = bch_data_bytes(code);
  const uint64_t p = bch_parity_bytes(code);
  std::vector<std::vector<uint8_t>> found;
  if (L == 0) {
    if (size != p) return -1;
    const int n = codeword_candidates(blob, size, 0, code, 1, found);  // all of 0 bytes: one at most
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) out.patches.push_back({0, {}});
    return n;
  }
  // Chunk table and baseline.
  struct Chunk {
    uint64_t data_offset, len, offset;
    bool inside, ok;
  };
  std::vector<Chunk> chunks;
  out.baseline.assign(L, 0);
  bool any_failed = false;
  for (uint64_t pos = 0, off = 0; pos < L;) {
    Chunk c{pos, std::min(k, L - pos), off, false, false};
    c.inside = off <= size && size - off >= c.len + p;
    if (c.inside) c.ok = bch_decode_codeword(blob + off, c.len + p, c.len, code, &out.baseline[pos], nullptr) == 0;
    // A codeword that does not decode keeps its received data bytes.
    if (!c.ok && off < size) std::memcpy(&out.baseline[pos], blob + off, std::min(c.len, size - off));
    any_failed = any_failed || !c.ok;
    chunks.push_back(c);
    pos += c.len;
    off += c.len + p;
  }
  // Whether each patch equals the baseline bytes it replaces: two
  // candidates of different codewords are the same blob exactly when both
  // are the baseline.
  std::vector<bool> is_baseline;
  for (const Chunk& c : chunks) {
    if (static_cast<int>(out.patches.size()) >= cap) break;
    if ((any_failed && c.ok) || !c.inside) continue;
    const int n = codeword_candidates(blob + c.offset, c.len + p, c.len, code, BCH_MAX_CANDIDATES, found);
    for (int i = 0; i < n && static_cast<int>(out.patches.size()) < cap; ++i) {
      const bool base = std::equal(found[i].begin(), found[i].end(), out.baseline.begin() + c.data_offset);
      bool seen = false;
      for (size_t j = 0; j < out.patches.size() && !seen; ++j)
        seen = (base && is_baseline[j]) ||
               (out.patches[j].data_offset == c.data_offset && out.patches[j].data == found[i]);
      if (seen) continue;
      out.patches.push_back({c.data_offset, std::move(found[i])});
      is_baseline.push_back(base);
    }
  }
  return static_cast<int>(out.patches.size());
}

int bch_blob_candidates(const uint8_t* blob, uint64_t size, uint64_t L, const BchCode& code, uint8_t* out, int max) {
  BlobCandidates c;
  const int n = bch_blob_candidates_compact(blob, size, L, code, c, max);
  for (int i = 0; i < n && L > 0; ++i) {
    uint8_t* slot = out + static_cast<size_t>(i) * L;
    std::memcpy(slot, c.baseline.data(), L);
    const BlobCandidatePatch& patch = c.patches[i];
    std::memcpy(slot + patch.data_offset, patch.data.data(), patch.data.size());
  }
  return n;
}

}  // namespace ozarn
