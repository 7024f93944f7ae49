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
#include "bch/gf_kernels.h"
#include "bch/gpu.h"

namespace ozarn {

namespace {

constexpr int MAX_SYNDROMES = 64;

// A received word whose remainder is known, with its layout.
struct Word {
  const BchEncoder* enc = nullptr;
  uint64_t len = 0;
  uint64_t N = 0;  // used bits
  uint8_t rem[BCH_GENERATOR_REGISTER_BYTES] = {};
  bool clean = false;
};

// -1 when the size does not fit the layout (len > k included) or the encoder
// cannot be built; else 0 with the remainder computed.
int read_word(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, Word& w) {
  const uint64_t p = bch_parity_bytes(code);
  if (len > bch_data_bytes(code) || size != len + p) return -1;
  w.enc = bch_encoder_for(code);
  if (!w.enc) return -1;
  w.len = len;
  w.N = 8 * len + code.parity_bits;
  bch_remainder(codeword, len, codeword + len, *w.enc, w.rem);
  uint8_t any = 0;
  for (uint64_t i = 0; i < p; ++i) any |= w.rem[i];
  w.clean = any == 0;
  return 0;
}

// The remainder register with its padding bits cleared.
void mask_padding(uint8_t* rem, int parity_bits) {
  const int r = parity_bits % 8;
  if (r) rem[parity_bits / 8] &= static_cast<uint8_t>(0xff << (8 - r));
}

struct Located {
  int L = 0;        // locator degree from Berlekamp–Massey
  int count = 0;    // error positions inside the codeword
  uint64_t pos[BCH_MAX_POSITIONS];
  uint32_t X[BCH_MAX_POSITIONS];
  uint32_t S[MAX_SYNDROMES];
};

// Syndromes, locator and positions of a word with a non-zero remainder.
// Returns false when the locator degree is below 1 or above limit (the
// positions are then not searched) or the field tables cannot be obtained.
bool locate(Word& w, const BchCode& code, int limit, const GfTables*& tb, Located& out) {
  tb = gf_tables(code.m);
  if (!tb) return false;
  const GfKernels& k = gf_kernels();
  mask_padding(w.rem, code.parity_bits);
  k.syndromes(w.rem, static_cast<int>(bch_parity_bytes(code)), code.t, *tb, out.S);
  uint32_t C[BCH_LOCATOR_CAPACITY];
  out.L = k.berlekamp_massey(out.S, code.t, tb->field, true, limit, C);
  if (out.L < 1 || out.L > limit) return false;
  uint32_t roots[BCH_MAX_POSITIONS];
  const int c = k.roots(C, out.L, *tb, roots);
  out.count = bch_root_positions(roots, c, w.N, *tb, out.pos, out.X);
  return true;
}

}  // namespace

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
  Word w;
  if (read_word(codeword, size, len, code, w) != 0) return -1;
  if (w.clean) return 0;
  const GfTables* tb = nullptr;
  Located loc;
  if (!locate(w, code, BCH_MAX_POSITIONS, tb, loc)) return -1;
  if (loc.count == 0) return -1;
  std::copy(loc.pos, loc.pos + loc.count, positions);
  return loc.count;
}

int bch_decode_codeword(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, uint8_t* dst,
                        int* corrected) {
  if (corrected) *corrected = 0;
  Word w;
  if (read_word(codeword, size, len, code, w) != 0) return -1;
  if (w.clean) {
    if (len > 0) std::memcpy(dst, codeword, len);
    return 0;
  }
  const GfTables* tb = nullptr;
  Located loc;
  if (!locate(w, code, code.t, tb, loc)) return -1;
  if (loc.count != loc.L) return -1;
  if (!gf_kernels().clears_syndromes(loc.S, code.t, loc.X, loc.count, tb->field)) return -1;
  if (len > 0) std::memcpy(dst, codeword, len);
  for (int i = 0; i < loc.count; ++i)
    if (loc.pos[i] < 8 * len) dst[loc.pos[i] / 8] ^= static_cast<uint8_t>(0x80 >> (loc.pos[i] % 8));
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
  uint64_t pos = 0, off = 0;
  int64_t total = 0;
  while (pos < L) {
    const uint64_t c = std::min(k, L - pos);
    if (off > size || size - off < c + p) return -1;
    int n = 0;
    if (bch_decode_codeword(src + off, c + p, c, code, dst + pos, &n) != 0) return -1;
    total += n;
    pos += c;
    off += c + p;
  }
  if (off != size) return -1;
  if (corrected) *corrected = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
  return 0;
}

}  // namespace ozarn
