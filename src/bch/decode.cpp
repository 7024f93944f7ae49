// BCH decoding of codewords and protected blobs.
//
// Pipeline: generator remainder (a clean codeword stops here) -> syndromes
// S_1..S_2t from the remainder register (only the odd ones are evaluated,
// S_2j = S_j^2) -> Berlekamp–Massey (even steps skipped, their discrepancy
// is zero for a binary word) -> roots of the locator by factoring it over
// GF(2^m) instead of evaluating it at every position -> positions inside the
// shortened codeword -> check that the flips clear every syndrome.
//
// The last check replaces a second remainder pass over the corrected word:
// the generator is the product of the distinct minimal polynomials of
// alpha^j for odd j < 2t, so a word is a codeword exactly when its odd
// syndromes are zero, and flipping position q adds X^j = alpha^(j·(N-1-q))
// to S_j.
#include "bch/decode.h"

#include <algorithm>
#include <cstring>

#include "bch/encode.h"
#include "bch/decode_internal.h"
#include "bch/gf_kernels.h"
#include "bch/gpu.h"

namespace ozarn {

namespace {

// The remainder register with its padding bits cleared.
void mask_padding(uint8_t* rem, int parity_bits) {
  const int r = parity_bits % 8;
  if (r) rem[parity_bits / 8] &= static_cast<uint8_t>(0xff << (8 - r));
}

}  // namespace

int bch_read_word(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, bool syndromes,
                  BchWord& w, const BchEncoder* enc) {
  const uint64_t p = bch_parity_bytes(code);
  if (len > bch_data_bytes(code) || size != len + p) return -1;
  w.code = &code;
  w.enc = enc ? enc : bch_encoder_for(code);
  if (!w.enc) return -1;
  w.len = len;
  w.N = 8 * len + code.parity_bits;
  bch_remainder(codeword, len, codeword + len, *w.enc, w.rem);
  uint8_t any = 0;
  for (uint64_t i = 0; i < p; ++i) any |= w.rem[i];
  w.clean = any == 0;
  return syndromes ? bch_word_syndromes(w) : 0;
}

int bch_word_syndromes(BchWord& w) {
  const BchCode& code = *w.code;
  w.tables = gf_tables(code.m);
  if (!w.tables) return -1;
  std::fill(w.S, w.S + 2 * code.t, 0u);
  if (!w.clean) {
    mask_padding(w.rem, code.parity_bits);
    gf_kernels().syndromes(w.rem, static_cast<int>(bch_parity_bytes(code)), code.t, *w.tables, w.S);
  }
  return 0;
}

void bch_flipped_syndromes(const BchWord& w, const uint64_t* flips, int nflips, uint32_t* S) {
  const int t2 = 2 * w.code->t;
  std::copy(w.S, w.S + t2, S);
  const GfTables& tb = *w.tables;
  const GfKernels& k = gf_kernels();
  for (int f = 0; f < nflips; ++f) {
    const uint32_t X = a_pow(w.N - 1 - flips[f], tb);
    uint32_t p = X;
    for (int j = 0; j < t2; ++j) {
      S[j] ^= p;
      p = k.mul(p, X, tb.field);
    }
  }
}

bool bch_syndromes_clear(const uint32_t* S, int t) {
  uint32_t any = 0;
  for (int j = 0; j < 2 * t; j += 2) any |= S[j];
  return any == 0;
}

bool bch_locate_from_syndromes(const uint32_t* S, const BchCode& code, uint64_t N, const GfTables& tables, int limit,
                               BchLocated& out) {
  const GfKernels& k = gf_kernels();
  uint32_t C[BCH_LOCATOR_CAPACITY];
  out.count = 0;
  out.L = k.berlekamp_massey(S, code.t, tables.field, true, limit, C);
  if (out.L < 1 || out.L > limit) return false;
  uint32_t roots[BCH_MAX_POSITIONS];
  const int c = k.roots(C, out.L, tables, roots);
  out.count = bch_root_positions(roots, c, N, tables, out.pos, out.X);
  return true;
}

namespace {

// The standard decode from the syndromes of a word that is not a codeword.
bool decode_from_syndromes(const uint32_t* S, const BchCode& code, uint64_t N, const GfTables& tables,
                           BchLocated& out) {
  if (!bch_locate_from_syndromes(S, code, N, tables, code.t, out)) return false;
  if (out.count != out.L) return false;
  return gf_kernels().clears_syndromes(S, code.t, out.X, out.count, tables.field);
}

}  // namespace

int bch_decode_flipped(const BchWord& w, const uint64_t* flips, int nflips, BchLocated& out) {
  uint32_t S[BCH_MAX_SYNDROMES];
  bch_flipped_syndromes(w, flips, nflips, S);
  out.L = out.count = 0;
  if (bch_syndromes_clear(S, w.code->t)) return 0;
  return decode_from_syndromes(S, *w.code, w.N, *w.tables, out) ? 0 : -1;
}

int bch_locate_flipped(const BchWord& w, const uint64_t* flips, int nflips, BchLocated& out) {
  uint32_t S[BCH_MAX_SYNDROMES];
  bch_flipped_syndromes(w, flips, nflips, S);
  out.L = out.count = 0;
  if (bch_syndromes_clear(S, w.code->t)) return 0;
  if (!bch_locate_from_syndromes(S, *w.code, w.N, *w.tables, BCH_MAX_POSITIONS, out)) return -1;
  return out.count > 0 ? out.count : -1;
}

void bch_copy_flipped(const uint8_t* codeword, uint64_t len, const uint64_t* a, int na, const uint64_t* b, int nb,
                      uint8_t* dst) {
  if (len > 0) std::memmove(dst, codeword, len);
  for (int i = 0; i < na; ++i)
    if (a[i] < 8 * len) dst[a[i] / 8] ^= static_cast<uint8_t>(0x80 >> (a[i] % 8));
  for (int i = 0; i < nb; ++i)
    if (b[i] < 8 * len) dst[b[i] / 8] ^= static_cast<uint8_t>(0x80 >> (b[i] % 8));
}

int bch_root_positions(const uint32_t* roots, int count, uint64_t N, const GfTables& tables, uint64_t* positions,
                       uint32_t* X) {
  // A root r of the locator is X^-1 for the error locator X = alpha^(N-1-j).
  struct Hit {
    uint64_t pos;
    uint32_t X;
  };
  Hit hits[BCH_MAX_POSITIONS];
  int c = 0;
  for (int i = 0; i < count && c < BCH_MAX_POSITIONS; ++i) {
    if (roots[i] == 0) continue;
    const uint32_t lr = tables.log[roots[i]];
    const uint64_t lx = lr == 0 ? 0 : tables.n - lr;
    if (lx > N - 1) continue;  // would lie before position 0 of a shortened codeword
    hits[c].pos = N - 1 - lx;
    hits[c].X = tables.antilog[lx];
    ++c;
  }
  std::sort(hits, hits + c, [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
  for (int i = 0; i < c; ++i) {
    positions[i] = hits[i].pos;
    if (X) X[i] = hits[i].X;
  }
  return c;
}

int bch_syndromes(const uint8_t* codeword, uint64_t size, uint64_t len, int m, int t, int parity_bits,
                  const BchEncoder& enc, const GfTables& tables, uint32_t* S) {
  const uint64_t p = static_cast<uint64_t>(enc.parity_bytes);
  if (len > size || size - len != p || tables.m != m || enc.parity_bits != parity_bits || t < 0 || t > 32)
    return -1;
  uint8_t rem[BCH_GENERATOR_REGISTER_BYTES];
  bch_remainder(codeword, len, codeword + len, enc, rem);
  uint8_t any = 0;
  for (uint64_t i = 0; i < p; ++i) any |= rem[i];
  if (any == 0) return 1;
  mask_padding(rem, parity_bits);
  gf_kernels().syndromes(rem, static_cast<int>(p), t, tables, S);
  return 0;
}

int bch_berlekamp_massey(const uint32_t* S, int t, uint32_t poly, int m, uint32_t* out) {
  if (t < 0 || t > 32 || m < 2 || m > 31) return -1;
  const GfKernels& k = gf_kernels();
  const GfField f = gf_field(m, poly);
  // The even steps may be skipped only when the syndromes are those of a
  // binary word.
  bool binary = true;
  for (int j = 1; 2 * j <= 2 * t && binary; ++j) binary = S[2 * j - 1] == k.mul(S[j - 1], S[j - 1], f);
  uint32_t C[BCH_LOCATOR_CAPACITY];
  const int L = k.berlekamp_massey(S, t, f, binary, BCH_LOCATOR_CAPACITY, C);
  // C is a multiple of the locator with C[0] != 0; scale it to C[0] = 1.
  const uint32_t inv = gf_inv(C[0], poly);
  for (int j = 0; j <= L; ++j) out[j] = k.mul(C[j], inv, f);
  return L;
}

int bch_locate_errors(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code,
                      uint64_t* positions) {
  BchWord w;
  if (bch_read_word(codeword, size, len, code, false, w) != 0) return -1;
  if (w.clean) return 0;
  if (bch_word_syndromes(w) != 0) return -1;
  BchLocated loc;
  if (!bch_locate_from_syndromes(w.S, code, w.N, *w.tables, BCH_MAX_POSITIONS, loc) || loc.count == 0) return -1;
  std::copy(loc.pos, loc.pos + loc.count, positions);
  return loc.count;
}

int bch_decode_codeword(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, uint8_t* dst,
                        int* corrected) {
  if (corrected) *corrected = 0;
  const BchEncoder* enc = bch_encoder_for(code);
  if (!enc) return -1;
  return bch_decode_codeword_with(*enc, codeword, size, len, code, dst, corrected);
}

int bch_decode_codeword_with(const BchEncoder& enc, const uint8_t* codeword, uint64_t size, uint64_t len,
                             const BchCode& code, uint8_t* dst, int* corrected) {
  if (corrected) *corrected = 0;
  BchWord w;
  if (bch_read_word(codeword, size, len, code, false, w, &enc) != 0) return -1;
  if (w.clean) {
    // No field tables for a clean codeword.
    if (len > 0) std::memmove(dst, codeword, len);
    return 0;
  }
  if (bch_word_syndromes(w) != 0) return -1;
  BchLocated loc;
  if (!decode_from_syndromes(w.S, code, w.N, *w.tables, loc)) return -1;
  bch_copy_flipped(codeword, len, loc.pos, loc.count, nullptr, 0, dst);
  if (corrected) *corrected = loc.count;
  return 0;
}

int bch_decode_blob(const uint8_t* src, uint64_t size, uint64_t L, const BchCode& code, uint8_t* dst,
                    int* corrected) {
  if (corrected) *corrected = 0;
  const uint64_t k = bch_data_bytes(code);
  const uint64_t p = bch_parity_bytes(code);
  if (L == 0) {
    if (size != p) return -1;
    return bch_decode_codeword(src, size, 0, code, dst, corrected);
  }
  const int mode = gpu_get_mode();
  if (mode != GPU_MODE_CPU && (mode == GPU_MODE_GPU || L >= bch_gpu_blob_threshold(code.t)) && gpu_ready() != 0) {
    if (gpu_decode_blob(src, size, L, code, dst, corrected) == 0) return 0;
    if (corrected) *corrected = 0;
  }
  const BchEncoder* enc = bch_encoder_for(code);
  if (!enc) return -1;
  uint64_t pos = 0, off = 0;
  int64_t total = 0;
  while (pos < L) {
    const uint64_t c = std::min(k, L - pos);
    if (off > size || size - off < c + p) return -1;
    int n = 0;
    if (bch_decode_codeword_with(*enc, src + off, c + p, c, code, dst + pos, &n) != 0) return -1;
    total += n;
    pos += c;
    off += c + p;
  }
  if (off != size) return -1;
  if (corrected) *corrected = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
  return 0;
}

}  // namespace ozarn
