/*
 * Undoes a Reed–Solomon layer over GF(256): a blob is cut into blocks, and each block is checked,
 * corrected where possible and stripped of its parity. Multiplication and division run on
 * logarithm tables that are built once and shared by the whole decoder. The blob decoder first
 * checks that the blob length matches the inner length, then passes the blocks in order to the
 * block decoder and stops at the first one that fails. Inside a block the syndromes decide whether
 * a search is needed at all, and they are computed again after correction to confirm the result.
 */
#include "repair/rs.h"

#include <cstring>

namespace ozarn {

namespace {

constexpr unsigned RS_POLY = 0x11d;

// Walks x through the successive powers of alpha, noting both directions of the mapping. The zero
// initialisation matters: times_alpha[i][0] is never written and has to read as 0.
RsTables build_tables() {
  RsTables t{};
  unsigned x = 1;
  for (int i = 0; i < 255; ++i) {
    t.antilog[i] = static_cast<uint8_t>(x);
    t.antilog[i + 255] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    // Reduces back to eight bits: 0x80 doubles to 0x100, which becomes 0x1d.
    if (x & 0x100) x ^= RS_POLY;
  }
  for (int i = 0; i < 32; ++i)
    for (int v = 1; v < 256; ++v) t.times_alpha[i][v] = t.antilog[t.log[v] + i];
  return t;
}

// Polynomials in the decoder are arrays of coefficients, index = degree.
constexpr int POLY_CAP = RS_MAX_PARITY + 2;

// Adding 255 keeps the index from going negative: it ranges from 0 + 255 - 254 = 1 to 254 + 255 -
// 0 = 509, the last antilog entry.
uint8_t rs_div(uint8_t a, uint8_t b) {  // b != 0
  if (a == 0) return 0;
  const RsTables& t = rs_tables();
  return t.antilog[t.log[a] + 255 - t.log[b]];
}

// Evaluates c_0 + c_1 x + … + c_deg x^deg at x.
uint8_t poly_eval(const uint8_t* c, int deg, uint8_t x) {
  uint8_t acc = 0;
  for (int i = deg; i >= 0; --i) acc = static_cast<uint8_t>(rs_mul(acc, x) ^ c[i]);
  return acc;
}

// S_i = w(a^i) for i = 0..p-1, Horner from w_0 (the x^254 coefficient).
// Returns true when every syndrome is zero.
bool syndromes(const uint8_t* w, int p, uint8_t* S) {
  const RsTables& t = rs_tables();
  bool zero = true;
  for (int i = 0; i < p; ++i) {
    const uint8_t* times = t.times_alpha[i];
    uint8_t acc = 0;
    for (int j = 0; j < RS_SYMBOLS; ++j) acc = static_cast<uint8_t>(times[acc] ^ w[j]);
    S[i] = acc;
    if (acc) zero = false;
  }
  return zero;
}

// Berlekamp–Massey over S_0..S_(p-1); writes Lambda (POLY_CAP entries) and
// returns its degree L.
//   d = S_n + sum C_i S_(n-i);  C(x) <- C(x) - (d/b) x^s B(x)
int berlekamp_massey(const uint8_t* S, int p, uint8_t* lambda) {
  // With one error of value v at locator X, S_n = v·X^n. Step 0 gives C = 1 + v·x and L = 1; step
  // 1 changes the linear coefficient to X; from then on d stays 0, leaving Lambda = 1 + X·x.
  uint8_t C[POLY_CAP] = {1};
  uint8_t B[POLY_CAP] = {1};
  uint8_t T[POLY_CAP];
  int L = 0, s = 1;
  uint8_t b = 1;
  for (int n = 0; n < p; ++n) {
    uint8_t d = S[n];
    for (int i = 1; i <= L; ++i) d ^= rs_mul(C[i], S[n - i]);
    if (d == 0) {
      ++s;
      continue;
    }
    uint8_t coef = rs_div(d, b);
    // C is saved before the update because, when the length grows, B must become the polynomial
    // that produced this discrepancy, not the corrected one.
    std::memcpy(T, C, sizeof C);
    for (int i = 0; i + s < POLY_CAP; ++i) C[i + s] ^= rs_mul(coef, B[i]);
    if (2 * L <= n) {
      L = n + 1 - L;
      std::memcpy(B, T, sizeof B);
      b = d;
      s = 1;
    } else {
      ++s;
    }
  }
  std::memcpy(lambda, C, sizeof C);
  return L;
}

}  // namespace

const RsTables& rs_tables() {
  static const RsTables tables = build_tables();
  return tables;
}

uint8_t rs_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const RsTables& t = rs_tables();
  return t.antilog[t.log[a] + t.log[b]];
}

int rs_parity_for_level(int r) {
  if (r < 0 || r > RS_MAX_LEVEL) return -1;
  return 8 * r;
}

uint64_t rs_protected_size(uint64_t L, int p) {
  if (p < 0 || p > RS_MAX_PARITY || (p & 1)) return 0;
  if (L == 0) return 0;
  if (p == 0) return L;
  uint64_t k = static_cast<uint64_t>(RS_SYMBOLS - p);
  // Rounds up to whole blocks: L = 500 with p = 32 gives k = 223, 3 blocks, 96 parity bytes and a
  // result of 596.
  uint64_t blocks = L / k + (L % k ? 1 : 0);
  uint64_t parity = blocks * static_cast<uint64_t>(p);  // blocks <= L / 223 + 1: no overflow
  if (L > UINT64_MAX - parity) return 0;
  return L + parity;
}

int rs_decode_block(const uint8_t* stored, uint64_t stored_len, uint64_t len, int p, uint8_t* out, int* corrected) {
  if (corrected) *corrected = 0;
  if (p < 0 || p > RS_MAX_PARITY || (p & 1)) return -1;
  const uint64_t k = static_cast<uint64_t>(RS_SYMBOLS - p);
  if (len > k || stored_len != len + static_cast<uint64_t>(p)) return -1;
  if (p == 0) {
    if (len) std::memcpy(out, stored, len);
    return 0;
  }

  uint8_t w[RS_SYMBOLS] = {};
  if (len) std::memcpy(w, stored, len);
  // Parity belongs at w + k even for a short block; the gap from len to k keeps its zeros and
  // stands for the padding that was not stored.
  std::memcpy(w + k, stored + len, static_cast<size_t>(p));

  uint8_t S[RS_MAX_PARITY];
  if (syndromes(w, p, S)) {
    if (len) std::memcpy(out, w, len);
    return 0;
  }

  uint8_t lambda[POLY_CAP];
  int L = berlekamp_massey(S, p, lambda);
  // p parity symbols can correct at most p / 2 errors at unknown positions, so a longer locator is
  // refused.
  if (L == 0 || L > p / 2) return -1;

  // Omega(x) = S(x)·Lambda(x) mod x^p
  uint8_t omega[RS_MAX_PARITY] = {};
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= L && j <= i; ++j) omega[i] ^= rs_mul(S[i - j], lambda[j]);
  // Lambda'(x): in characteristic 2 only the odd terms survive.
  uint8_t dlambda[POLY_CAP] = {};
  for (int i = 1; i <= L; i += 2) dlambda[i - 1] = lambda[i];

  const RsTables& t = rs_tables();
  int found = 0;
  for (int j = 0; j < RS_SYMBOLS; ++j) {
    // w_j has locator X = a^(254 - j), so X^-1 = a^(j + 1).
    uint8_t xinv = t.antilog[(j + 1) % 255];
    if (poly_eval(lambda, L, xinv) != 0) continue;
    uint8_t om = poly_eval(omega, p - 1, xinv);
    uint8_t dl = poly_eval(dlambda, L - 1, xinv);
    // A zero derivative would mean a repeated root and a division by zero below; a zero Omega
    // would give an error of value 0, which is no error.
    if (om == 0 || dl == 0) return -1;
    uint8_t x = t.antilog[254 - j];
    uint8_t value = rs_mul(x, rs_div(om, dl));  // Forney, first consecutive root a^0
    if (value == 0) return -1;
    w[j] ^= value;
    ++found;
  }
  // Fewer roots than the degree means that the locator does not describe L distinct positions, so
  // the partly changed w is dropped and out stays untouched.
  if (found != L) return -1;
  for (uint64_t j = len; j < k; ++j)
    if (w[j] != 0) return -1;  // a correction in the padding: not this block's word
  if (!syndromes(w, p, S)) return -1;

  if (len) std::memcpy(out, w, len);
  if (corrected) *corrected = L;
  return 0;
}

int rs_decode_blob(const uint8_t* blob, uint64_t blob_len, uint64_t L, int p, uint8_t* out, int* corrected) {
  if (corrected) *corrected = 0;
  if (p < 0 || p > RS_MAX_PARITY || (p & 1)) return -1;
  if (p == 0) {
    if (blob_len != L) return -1;
    if (L) std::memcpy(out, blob, L);
    return 0;
  }
  // Handled before the size check, since rs_protected_size also returns 0 for an empty input.
  if (L == 0) return blob_len == 0 ? 0 : -1;
  uint64_t expected = rs_protected_size(L, p);
  if (expected == 0 || blob_len != expected) return -1;

  const uint64_t k = static_cast<uint64_t>(RS_SYMBOLS - p);
  uint64_t total = 0;
  uint64_t in = 0;
  // For L = 500 and p = 32 the data lengths are 223, 223 and 54, read from stored pieces of 255,
  // 255 and 86 bytes. If a later block fails, the earlier ones have already been written to out.
  for (uint64_t done = 0; done < L;) {
    uint64_t len = L - done < k ? L - done : k;
    int c = 0;
    if (rs_decode_block(blob + in, len + p, len, p, out + done, &c) != 0) return -1;
    total += static_cast<uint64_t>(c);
    done += len;
    in += len + static_cast<uint64_t>(p);
  }
  if (corrected) *corrected = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
  return 0;
}

}  // namespace ozarn
