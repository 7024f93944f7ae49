// The generator-remainder register of a code.
//
// Pipeline: generator polynomial (catalogue pool) -> register layout -> byte
// table (256 entries, bit-serial definition) -> 8 slicing tables over 64-bit
// words, and the fold constants for carry-less multiplication.
//
// Slicing: data is fed 8 bytes at a time; the top register word XOR the next
// 8 input bytes (big-endian) selects one entry per byte lane, the register
// moves up one word, and the 8 entries are XORed in.  By linearity this is
// the same as 64 single-bit steps.
//
// Folding: for a stream s of L bytes (L >= 8·words) fed into register r0,
//   r = (r0·x^(8L) + s·x^P) mod g = (M·x^P) mod g,
// where M is s with its first `words` words XORed with the left-aligned r0.
// Only M mod g matters, so M is carried as an unreduced polynomial A of
// fold_words + 4 words; each 256-bit block d gives
//   A' = A_low·x^256 + d + sum_i t_i·(x^(64·(fold_words+i)+256) mod g),
// t_i the top four words of A.  At the end A and the short tail go through
// the slicing tables once: feeding bytes into a zero register multiplies by
// x^P modulo g.
//
// Short tails go through the lane-0 table a byte at a time, and the last
// parity_bits mod 8 parity bits of a check go bit by bit.
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#define OZARN_HAVE_CLMUL 1
#endif

#include "bch/gf.h"
#include "bch/register_paths.h"

namespace ozarn {

namespace {

constexpr int LANES = 8;

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

template <int W>
inline void shift_left_byte(uint64_t* r) {
  for (int i = 0; i < W - 1; ++i) r[i] = (r[i] << 8) | (r[i + 1] >> 56);
  r[W - 1] <<= 8;
}

template <int W>
void feed_words(const BchEncoder& enc, uint64_t* reg, const uint8_t* p, uint64_t len, uint8_t* copy) {
  if (copy && len > 0) std::memmove(copy, p, len);
  const uint64_t* slices = enc.slices.data();
  uint64_t r[W];
  for (int i = 0; i < W; ++i) r[i] = reg[i];
  while (len >= 8) {
    const uint64_t x = r[0] ^ load_be64(p);
    uint64_t acc[W];
    for (int i = 0; i < W - 1; ++i) acc[i] = r[i + 1];
    acc[W - 1] = 0;
    for (int lane = 0; lane < LANES; ++lane) {
      const unsigned v = static_cast<unsigned>(x >> (56 - 8 * lane)) & 0xff;
      const uint64_t* e = slices + (static_cast<size_t>(LANES - 1 - lane) * 256 + v) * W;
      for (int i = 0; i < W; ++i) acc[i] ^= e[i];
    }
    for (int i = 0; i < W; ++i) r[i] = acc[i];
    p += 8;
    len -= 8;
  }
  while (len-- > 0) {
    const unsigned v = static_cast<unsigned>(r[0] >> 56) ^ *p++;
    shift_left_byte<W>(r);
    const uint64_t* e = slices + static_cast<size_t>(v) * W;
    for (int i = 0; i < W; ++i) r[i] ^= e[i];
  }
  for (int i = 0; i < W; ++i) reg[i] = r[i];
}

template <int... W>
constexpr BchFeedFn portable_for(int words, std::integer_sequence<int, W...>) {
  BchFeedFn f = nullptr;
  ((f = (words == W + 1) ? &feed_words<W + 1> : f), ...);
  return f;
}

constexpr int FOLD_BLOCK_WORDS = 4;  // 256 input bits per fold step
constexpr int MAX_FOLD_WORDS = BCH_REGISTER_WORDS;

// Words of the reduced part of the fold state: the register words rounded up
// to whole 256-bit blocks.  Constant words at index >= words are zero, and
// the products with them are left out.
constexpr int fold_words_for(int words) { return (words + 3) / 4 * 4; }

// Below this length the fold set-up and the final pass cost more than they save.
constexpr uint64_t fold_min_len(int words) { return 8 * uint64_t(fold_words_for(words) + FOLD_BLOCK_WORDS) + 256; }

#ifdef OZARN_HAVE_CLMUL

#define OZARN_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))
#define OZARN_VCLMUL_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul")))

// The register after the fold: A (as big-endian bytes, state) and the short
// tail fed through the tables from zero, which multiplies by x^P mod g.
void finish_fold(const BchEncoder& enc, uint64_t* reg, const uint8_t* state, size_t state_bytes, const uint8_t* tail,
                 uint64_t tail_len, uint8_t* copy) {
  uint64_t r[BCH_REGISTER_WORDS] = {};
  enc.feed_portable(enc, r, state, state_bytes, nullptr);
  enc.feed_portable(enc, r, tail, tail_len, copy);
  for (int i = 0; i < enc.words; ++i) reg[i] = r[i];
}

OZARN_CLMUL_TARGET inline __m128i load_be128(const uint8_t* p, __m128i reverse) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

OZARN_VCLMUL_TARGET inline __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 32 bytes, first byte most significant, as words 0..3 of a quad.
OZARN_VCLMUL_TARGET inline __m256i to_quad(__m256i raw, __m256i reverse) {
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(raw, reverse), _MM_SHUFFLE(1, 0, 3, 2));
}

// 128-bit form.  State pair S[q] holds words 2q (low qword) and 2q+1 of A,
// word i the coefficients of x^(64i) .. x^(64i+63); the top pairs Q, Q+1
// hold t0 t1 | t2 t3.
template <int W, bool COPY>
OZARN_CLMUL_TARGET void fold_clmul(const BchEncoder& enc, uint64_t* reg, const uint8_t* p, uint64_t len,
                                   uint8_t* copy) {
  constexpr int F = fold_words_for(W);
  constexpr int Q = F / 2;
  constexpr int NP = Q + 2;
  constexpr int N = 2 * NP;
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);

  // A = the first N words of M (the register XORed into the top words).
  uint64_t r0[N] = {};
  for (int i = 0; i < W; ++i) r0[N - 1 - i] = reg[i];
  __m128i S[NP];
  for (int q = 0; q < NP; ++q)
    S[NP - 1 - q] = _mm_xor_si128(load_be128(p + 16 * q, reverse),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * (NP - 1 - q))));
  if (COPY) {
    std::memcpy(copy, p, 8 * N);
    copy += 8 * N;
  }
  p += 8 * N;
  len -= 8 * N;

  __m128i K[FOLD_BLOCK_WORDS][Q];
  for (int i = 0; i < FOLD_BLOCK_WORDS; ++i)
    for (int q = 0; q < Q; ++q)
      K[i][q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc.fold.data() + i * F + 2 * q));

  while (len >= 32) {
    const __m128i T0 = S[Q], T1 = S[Q + 1];
    const __m128i in_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i in_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    if (COPY) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(copy), in_hi);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + 16), in_lo);
      copy += 32;
    }
    __m128i next[NP];
    next[1] = _mm_shuffle_epi8(in_hi, reverse);
    next[0] = _mm_shuffle_epi8(in_lo, reverse);
    for (int q = 0; q < Q; ++q) next[q + 2] = S[q];
    __m128i carry = _mm_setzero_si128();
    for (int q = 0; q < Q && 2 * q < W; ++q) {
      // t_i · K_i[2q] lands on words 2q, 2q+1; t_i · K_i[2q+1] on 2q+1, 2q+2.
      const __m128i even = _mm_xor_si128(
          _mm_xor_si128(_mm_clmulepi64_si128(T0, K[0][q], 0x00), _mm_clmulepi64_si128(T0, K[1][q], 0x01)),
          _mm_xor_si128(_mm_clmulepi64_si128(T1, K[2][q], 0x00), _mm_clmulepi64_si128(T1, K[3][q], 0x01)));
      next[q] = _mm_xor_si128(next[q], _mm_xor_si128(even, carry));
      carry = _mm_setzero_si128();
      if (2 * q + 1 < W) {
        const __m128i odd = _mm_xor_si128(
            _mm_xor_si128(_mm_clmulepi64_si128(T0, K[0][q], 0x10), _mm_clmulepi64_si128(T0, K[1][q], 0x11)),
            _mm_xor_si128(_mm_clmulepi64_si128(T1, K[2][q], 0x10), _mm_clmulepi64_si128(T1, K[3][q], 0x11)));
        next[q] = _mm_xor_si128(next[q], _mm_slli_si128(odd, 8));
        carry = _mm_srli_si128(odd, 8);
      }
    }
    next[(W + 1) / 2] = _mm_xor_si128(next[(W + 1) / 2], carry);
    for (int q = 0; q < NP; ++q) S[q] = next[q];
    p += 32;
    len -= 32;
  }

  alignas(16) uint8_t bytes[8 * N];
  for (int q = 0; q < NP; ++q)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16 * q), _mm_shuffle_epi8(S[NP - 1 - q], reverse));
  finish_fold(enc, reg, bytes, sizeof bytes, p, len, COPY ? copy : nullptr);
}

// 256-bit form: the same fold with two products per instruction.  State
// quad S[q] holds words 4q .. 4q+3; the top quad S[R] holds t0 .. t3.
template <int W, bool COPY>
OZARN_VCLMUL_TARGET void fold_vclmul(const BchEncoder& enc, uint64_t* reg, const uint8_t* p, uint64_t len,
                                     uint8_t* copy) {
  constexpr int F = fold_words_for(W);
  constexpr int R = F / 4;
  constexpr int NQ = R + 1;
  constexpr int N = 4 * NQ;
  const __m256i reverse = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7,
                                          8, 9, 10, 11, 12, 13, 14, 15);

  uint64_t r0[N] = {};
  for (int i = 0; i < W; ++i) r0[N - 1 - i] = reg[i];
  __m256i S[NQ];
  for (int q = 0; q < NQ; ++q)
    S[NQ - 1 - q] = _mm256_xor_si256(to_quad(load256(p + 32 * q), reverse),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * (NQ - 1 - q))));
  if (COPY) {
    std::memcpy(copy, p, 8 * N);
    copy += 8 * N;
  }
  p += 8 * N;
  len -= 8 * N;

  __m256i K[FOLD_BLOCK_WORDS][R];
  for (int i = 0; i < FOLD_BLOCK_WORDS; ++i)
    for (int q = 0; q < R; ++q)
      K[i][q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(enc.fold.data() + i * F + 4 * q));

  while (len >= 32) {
    const __m256i T01 = _mm256_permute4x64_epi64(S[R], _MM_SHUFFLE(1, 0, 1, 0));  // t0 t1 t0 t1
    const __m256i T23 = _mm256_permute4x64_epi64(S[R], _MM_SHUFFLE(3, 2, 3, 2));  // t2 t3 t2 t3
    const __m256i in = load256(p);
    if (COPY) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy), in);
      copy += 32;
    }
    __m256i next[NQ];
    next[0] = to_quad(in, reverse);
    for (int q = 0; q < R; ++q) next[q + 1] = S[q];
    __m256i carry = _mm256_setzero_si256();
    for (int q = 0; q < R && 4 * q < W; ++q) {
      // Lanes: t_i · K_i[4q] and t_i · K_i[4q+2] land on words 4q.. and 4q+2..;
      // t_i · K_i[4q+1] and t_i · K_i[4q+3] on words 4q+1.. and 4q+3...
      const __m256i even = _mm256_xor_si256(
          _mm256_xor_si256(_mm256_clmulepi64_epi128(T01, K[0][q], 0x00), _mm256_clmulepi64_epi128(T01, K[1][q], 0x01)),
          _mm256_xor_si256(_mm256_clmulepi64_epi128(T23, K[2][q], 0x00), _mm256_clmulepi64_epi128(T23, K[3][q], 0x01)));
      const __m256i odd = _mm256_xor_si256(
          _mm256_xor_si256(_mm256_clmulepi64_epi128(T01, K[0][q], 0x10), _mm256_clmulepi64_epi128(T01, K[1][q], 0x11)),
          _mm256_xor_si256(_mm256_clmulepi64_epi128(T23, K[2][q], 0x10), _mm256_clmulepi64_epi128(T23, K[3][q], 0x11)));
      // odd words o0..o3 belong to words 4q+1 .. 4q+4: move up one word.
      const __m256i rot = _mm256_permute4x64_epi64(odd, _MM_SHUFFLE(2, 1, 0, 3));  // o3 o0 o1 o2
      next[q] = _mm256_xor_si256(
          next[q],
          _mm256_xor_si256(even, _mm256_xor_si256(carry, _mm256_blend_epi32(rot, _mm256_setzero_si256(), 0x03))));
      carry = _mm256_blend_epi32(_mm256_setzero_si256(), rot, 0x03);
    }
    next[(W + 3) / 4] = _mm256_xor_si256(next[(W + 3) / 4], carry);
    for (int q = 0; q < NQ; ++q) S[q] = next[q];
    p += 32;
    len -= 32;
  }

  alignas(32) uint8_t bytes[8 * N];
  for (int q = 0; q < NQ; ++q) {
    // Back to bytes, first byte most significant: swap lanes, reverse bytes.
    const __m256i v = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(S[NQ - 1 - q], _MM_SHUFFLE(1, 0, 3, 2)), reverse);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 32 * q), v);
  }
  finish_fold(enc, reg, bytes, sizeof bytes, p, len, COPY ? copy : nullptr);
}

template <int W>
void feed_clmul(const BchEncoder& enc, uint64_t* reg, const uint8_t* p, uint64_t len, uint8_t* copy) {
  if (len < fold_min_len(W)) return enc.feed_portable(enc, reg, p, len, copy);
  if (copy)
    fold_clmul<W, true>(enc, reg, p, len, copy);
  else
    fold_clmul<W, false>(enc, reg, p, len, nullptr);
}

template <int W>
void feed_vclmul(const BchEncoder& enc, uint64_t* reg, const uint8_t* p, uint64_t len, uint8_t* copy) {
  if (len < fold_min_len(W)) return enc.feed_portable(enc, reg, p, len, copy);
  if (copy)
    fold_vclmul<W, true>(enc, reg, p, len, copy);
  else
    fold_vclmul<W, false>(enc, reg, p, len, nullptr);
}

template <int... W>
constexpr BchFeedFn clmul_for(int words, std::integer_sequence<int, W...>) {
  BchFeedFn f = nullptr;
  ((f = (words == W + 1) ? &feed_clmul<W + 1> : f), ...);
  return f;
}

template <int... W>
constexpr BchFeedFn vclmul_for(int words, std::integer_sequence<int, W...>) {
  BchFeedFn f = nullptr;
  ((f = (words == W + 1) ? &feed_vclmul<W + 1> : f), ...);
  return f;
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return yes;
}

bool have_vclmul() {
  static const bool yes = have_clmul() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  return yes;
}

#endif

// x^e mod g, low word first, in `words` words.
void x_power_mod_g(const BchCode& code, uint64_t e, uint64_t* out, int words) {
  const int P = code.parity_bits;
  const uint8_t* g = bch_generator_pool() + code.generator_offset;
  uint64_t v[MAX_FOLD_WORDS + 1] = {};
  uint64_t low[MAX_FOLD_WORDS + 1] = {};  // g without its leading term
  for (int i = 0; i < P; ++i)
    if ((g[i / 8] >> (i % 8)) & 1) low[i / 64] |= uint64_t{1} << (i % 64);
  v[0] = 1;
  const int vw = P / 64 + 1;
  for (uint64_t s = 0; s < e; ++s) {
    for (int i = vw - 1; i > 0; --i) v[i] = (v[i] << 1) | (v[i - 1] >> 63);
    v[0] <<= 1;
    if ((v[P / 64] >> (P % 64)) & 1) {
      v[P / 64] ^= uint64_t{1} << (P % 64);
      for (int i = 0; i < vw; ++i) v[i] ^= low[i];
    }
  }
  for (int i = 0; i < words; ++i) out[i] = v[i];
}

inline void bit_step(uint64_t* r, int words, int bit, const uint64_t* gen) {
  const int out = static_cast<int>(r[0] >> 63);
  for (int i = 0; i < words - 1; ++i) r[i] = (r[i] << 1) | (r[i + 1] >> 63);
  r[words - 1] <<= 1;
  if (out != bit)
    for (int i = 0; i < words; ++i) r[i] ^= gen[i];
}

void words_to_bytes(const uint64_t* r, int parity_bytes, uint8_t* out) {
  for (int b = 0; b < parity_bytes; ++b) out[b] = static_cast<uint8_t>(r[b / 8] >> (56 - 8 * (b % 8)));
}

// Register after the len data bytes and the stored parity, in word form.
void remainder_words(const uint8_t* data, uint64_t len, const uint8_t* parity, const BchEncoder& enc, uint64_t* r) {
  for (int i = 0; i < enc.words; ++i) r[i] = 0;
  const int whole = enc.parity_bits / 8;
  if (len > 0 && parity == data + len) {
    enc.feed(enc, r, data, len + whole, nullptr);
  } else {
    if (len > 0) enc.feed(enc, r, data, len, nullptr);
    enc.feed(enc, r, parity, whole, nullptr);
  }
  const int rest = enc.parity_bits % 8;
  for (int b = 0; b < rest; ++b) bit_step(r, enc.words, (parity[whole] >> (7 - b)) & 1, enc.generator_words);
}

std::unique_ptr<BchEncoder> build_encoder(const BchCode& code) {
  auto enc = std::make_unique<BchEncoder>();
  enc->code = &code;
  enc->parity_bits = code.parity_bits;
  enc->parity_bytes = static_cast<int>(bch_parity_bytes(code));
  enc->words = (code.parity_bits + 63) / 64;
  const int P = enc->parity_bits, pb = enc->parity_bytes, W = enc->words;

  const uint8_t* g = bch_generator_pool() + code.generator_offset;
  for (int i = 0; i < P; ++i) {
    if (!((g[i / 8] >> (i % 8)) & 1)) continue;
    const int j = P - 1 - i;
    enc->generator[j / 8] |= static_cast<uint8_t>(0x80u >> (j % 8));
    enc->generator_words[j / 64] |= uint64_t{1} << (63 - j % 64);
  }

  enc->table.assign(256 * static_cast<size_t>(pb), 0);
  for (int v = 0; v < 256; ++v) {
    uint8_t* reg = &enc->table[static_cast<size_t>(v) * pb];
    for (int b = 7; b >= 0; --b) bch_shift_bit(reg, (v >> b) & 1, enc->generator, pb);
  }

  enc->slices.assign(static_cast<size_t>(LANES) * 256 * W, 0);
  uint64_t* s = enc->slices.data();
  for (int v = 0; v < 256; ++v)
    for (int b = 0; b < pb; ++b)
      s[static_cast<size_t>(v) * W + b / 8] |= uint64_t{enc->table[static_cast<size_t>(v) * pb + b]}
                                               << (56 - 8 * (b % 8));
  for (int z = 1; z < LANES; ++z) {
    for (int v = 0; v < 256; ++v) {
      const uint64_t* prev = s + (static_cast<size_t>(z - 1) * 256 + v) * W;
      uint64_t* cur = s + (static_cast<size_t>(z) * 256 + v) * W;
      // One zero byte more: shift up a byte and fold the byte that left the top.
      const unsigned top = static_cast<unsigned>(prev[0] >> 56);
      for (int i = 0; i < W; ++i) cur[i] = (prev[i] << 8) | (i + 1 < W ? prev[i + 1] >> 56 : 0);
      for (int i = 0; i < W; ++i) cur[i] ^= s[static_cast<size_t>(top) * W + i];
    }
  }
  enc->feed_portable = portable_for(W, std::make_integer_sequence<int, BCH_REGISTER_WORDS>{});
  enc->feed = enc->feed_portable;

  enc->fold_words = fold_words_for(W);
  const int F = enc->fold_words;
  enc->fold.assign(static_cast<size_t>(FOLD_BLOCK_WORDS) * F, 0);
  for (int i = 0; i < FOLD_BLOCK_WORDS; ++i)
    x_power_mod_g(code, 64 * static_cast<uint64_t>(F + i) + 64 * FOLD_BLOCK_WORDS,
                  &enc->fold[static_cast<size_t>(i) * F], F);
  // The 256-bit fold pays for its lane crossings from four register words up.
  for (const BchFeedPath& path : bch_feed_paths(*enc))
    if (std::strcmp(path.name, "clmul256") != 0 || W >= 4) enc->feed = path.feed;
  return enc;
}

}  // namespace

namespace {

// The catalogue row that code is (or is a copy of); nullptr for anything
// else, so that no table is ever built from a made-up row.
const BchCode* catalogue_row(const BchCode& code) {
  const BchCode* row = bch_code_by_id(code.id);
  if (!row || row->m != code.m || row->t != code.t || row->parity_bits != code.parity_bits || row->n != code.n ||
      row->generator_bytes != code.generator_bytes || row->generator_offset != code.generator_offset)
    return nullptr;
  return row;
}

}  // namespace

std::unique_ptr<BchEncoder> bch_encoder_new(const BchCode& code) {
  if (!catalogue_row(code)) return nullptr;
  return build_encoder(code);
}

void bch_encoder_free(std::unique_ptr<BchEncoder>& enc) { enc.reset(); }

std::vector<BchFeedPath> bch_feed_paths(const BchEncoder& enc) {
  std::vector<BchFeedPath> paths;
  paths.push_back({"slicing", portable_for(enc.words, std::make_integer_sequence<int, BCH_REGISTER_WORDS>{})});
#ifdef OZARN_HAVE_CLMUL
  if (have_clmul())
    paths.push_back({"clmul128", clmul_for(enc.words, std::make_integer_sequence<int, BCH_REGISTER_WORDS>{})});
  if (have_vclmul())
    paths.push_back({"clmul256", vclmul_for(enc.words, std::make_integer_sequence<int, BCH_REGISTER_WORDS>{})});
#endif
  return paths;
}

const BchEncoder* bch_encoder_for(const BchCode& code) {
  static std::once_flag once[BCH_CODE_COUNT];
  static std::unique_ptr<BchEncoder> slot[BCH_CODE_COUNT];
  const BchCode* row = catalogue_row(code);
  if (!row) return nullptr;
  const int i = row->id - 1;
  // A failed build throws out of call_once and leaves the slot to be tried again.
  std::call_once(once[i], [&] { slot[i] = build_encoder(*row); });
  return slot[i].get();
}

void bch_shift_byte(uint8_t* reg, uint8_t byte, const BchEncoder& enc) {
  const int pb = enc.parity_bytes;
  const uint8_t* e = &enc.table[static_cast<size_t>(byte ^ reg[0]) * pb];
  for (int i = 0; i < pb - 1; ++i) reg[i] = reg[i + 1] ^ e[i];
  reg[pb - 1] = e[pb - 1];
}

void bch_shift_bit(uint8_t* reg, int bit, const uint8_t* generator, int parity_bytes) {
  const int out = reg[0] >> 7;
  for (int i = 0; i < parity_bytes - 1; ++i) reg[i] = static_cast<uint8_t>((reg[i] << 1) | (reg[i + 1] >> 7));
  reg[parity_bytes - 1] = static_cast<uint8_t>(reg[parity_bytes - 1] << 1);
  if (out != (bit & 1))
    for (int i = 0; i < parity_bytes; ++i) reg[i] ^= generator[i];
}

void bch_parity(const uint8_t* data, uint64_t len, const BchEncoder& enc, uint8_t* parity) {
  uint64_t r[BCH_REGISTER_WORDS] = {};
  if (len > 0) enc.feed(enc, r, data, len, nullptr);
  words_to_bytes(r, enc.parity_bytes, parity);
}

void bch_encode_into(const uint8_t* data, uint64_t len, const BchEncoder& enc, uint8_t* out) {
  uint64_t r[BCH_REGISTER_WORDS] = {};
  if (len > 0) enc.feed(enc, r, data, len, out);
  words_to_bytes(r, enc.parity_bytes, out + len);
}

void bch_remainder(const uint8_t* data, uint64_t len, const uint8_t* parity, const BchEncoder& enc, uint8_t* out) {
  uint64_t r[BCH_REGISTER_WORDS];
  remainder_words(data, len, parity, enc, r);
  words_to_bytes(r, enc.parity_bytes, out);
}

bool bch_is_codeword(const uint8_t* data, uint64_t len, const uint8_t* parity, const BchEncoder& enc) {
  uint64_t r[BCH_REGISTER_WORDS];
  remainder_words(data, len, parity, enc, r);
  uint64_t any = 0;
  for (int i = 0; i < enc.words; ++i) any |= r[i];
  return any == 0;
}

namespace {

// a·b in GF(2^m), shift and add.
uint32_t field_mul(uint32_t a, uint32_t b, uint32_t poly, int m) {
  uint32_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    b >>= 1;
    a <<= 1;
    if ((a >> m) & 1) a ^= poly;
  }
  return p;
}

}  // namespace

// Horner's rule four bits at a time: r = r·x^4 + chunk(x), where chunk(x)
// is a lookup (the four bits as coefficients of x^3 .. x^0) and r·x^4 one
// lookup per nibble of r, from 16-entry tables built by linearity; the last
// nbits mod 4 bits go one at a time.
uint32_t bch_eval_remainder(const uint8_t* bits, int nbits, uint32_t x, uint32_t poly, int m) {
  const int steps = nbits / 4;
  const int nibbles = (m + 3) / 4;
  uint32_t r = 0;
  if (steps > 0) {
    uint32_t chunk[16], times[6][16];
    uint32_t xp[4] = {1, x, field_mul(x, x, poly, m), 0};
    xp[3] = field_mul(xp[2], x, poly, m);
    uint32_t e = field_mul(xp[3], x, poly, m);  // alpha^i · x^4 for i = 0, 1, ...
    uint32_t basis[6][4];
    for (int k = 0; k < nibbles; ++k)
      for (int j = 0; j < 4; ++j) {
        basis[k][j] = e;
        e <<= 1;
        if ((e >> m) & 1) e ^= poly;
      }
    chunk[0] = 0;
    for (int k = 0; k < nibbles; ++k) times[k][0] = 0;
    for (int v = 1; v < 16; ++v) {
      const int low = __builtin_ctz(v);
      chunk[v] = chunk[v & (v - 1)] ^ xp[low];
      for (int k = 0; k < nibbles; ++k) times[k][v] = times[k][v & (v - 1)] ^ basis[k][low];
    }
    for (int i = 0; i < steps; ++i) {
      uint32_t next = chunk[(bits[i / 2] >> (i % 2 ? 0 : 4)) & 0xf];
      for (int k = 0; k < nibbles; ++k) next ^= times[k][(r >> (4 * k)) & 0xf];
      r = next;
    }
  }
  for (int i = 4 * steps; i < nbits; ++i) r = field_mul(r, x, poly, m) ^ ((bits[i / 8] >> (7 - i % 8)) & 1u);
  return r;
}

}  // namespace ozarn
