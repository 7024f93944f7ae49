// CRC-16, CRC-32 and SHA-256.
//
// The CRC tables are computed at compile time (slicing-by-16: table k holds
// the register contribution of a byte followed by k more bytes).  On x86-64
// two faster paths are chosen at run time from CPUID:
//   - CRC-16 and CRC-32 by carry-less multiplication: the message is folded,
//     128 bits at a time in eight parallel lanes, into one 128-bit value
//     congruent to it modulo the generator; those 16 bytes finish through a
//     table.  The reflected CRC-32 runs MSB-first over bit-mirrored bytes.
//   - SHA-256 with the SHA extensions (sha256rnds2 / sha256msg1 / sha256msg2).
// Everything else, and every other processor, uses the portable code.
#include "format/checksum.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "format/checksum_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define OZARN_X86 1
#else
#define OZARN_X86 0
#endif

namespace ozarn {

namespace {

// ---- tables ---------------------------------------------------------------

constexpr uint32_t CRC16_POLY = 0x1021;       // x^16 + x^12 + x^5 + 1, MSB first
constexpr uint32_t CRC32_POLY_REV = 0xEDB88320u;  // reflected ISO-HDLC polynomial

struct Crc16Tables {
  uint16_t t[16][256];
};
struct Crc32Tables {
  uint32_t t[16][256];
};

constexpr Crc16Tables make_crc16_tables() {
  Crc16Tables tab{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b << 8;
    for (int i = 0; i < 8; ++i) r = (r & 0x8000) ? ((r << 1) ^ CRC16_POLY) : (r << 1);
    tab.t[0][b] = static_cast<uint16_t>(r);
  }
  for (int k = 1; k < 16; ++k)
    for (uint32_t b = 0; b < 256; ++b) {
      uint16_t prev = tab.t[k - 1][b];
      tab.t[k][b] = static_cast<uint16_t>((prev << 8) ^ tab.t[0][prev >> 8]);
    }
  return tab;
}

constexpr Crc32Tables make_crc32_tables() {
  Crc32Tables tab{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int i = 0; i < 8; ++i) r = (r & 1) ? ((r >> 1) ^ CRC32_POLY_REV) : (r >> 1);
    tab.t[0][b] = r;
  }
  for (int k = 1; k < 16; ++k)
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t prev = tab.t[k - 1][b];
      tab.t[k][b] = (prev >> 8) ^ tab.t[0][prev & 0xff];
    }
  return tab;
}

constexpr Crc16Tables CRC16_TABLES = make_crc16_tables();
constexpr Crc32Tables CRC32_TABLES = make_crc32_tables();

// x^n mod P for an MSB-first generator x^deg + poly (the folding constants).
constexpr uint64_t xpow_mod(unsigned n, int deg, uint64_t poly) {
  const uint64_t top = uint64_t{1} << deg;
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & top) r ^= top | poly;
  }
  return r;
}

// MSB-first table of the CRC-32 generator and the bit mirror of each byte,
// for finishing the folded CRC-32.
constexpr uint32_t CRC32_POLY = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> make_crc32_msb_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b << 24;
    for (int i = 0; i < 8; ++i) r = (r & 0x80000000u) ? ((r << 1) ^ CRC32_POLY) : (r << 1);
    t[b] = r;
  }
  return t;
}

constexpr std::array<uint8_t, 256> make_bit_reversed() {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1u << i)) r |= 0x80u >> i;
    t[b] = static_cast<uint8_t>(r);
  }
  return t;
}

constexpr std::array<uint32_t, 256> CRC32_MSB_TABLE = make_crc32_msb_table();
constexpr std::array<uint8_t, 256> BIT_REVERSED = make_bit_reversed();

inline uint32_t reverse_bits32(uint32_t v) {
  return static_cast<uint32_t>(BIT_REVERSED[v & 0xff]) << 24 | static_cast<uint32_t>(BIT_REVERSED[(v >> 8) & 0xff])
         << 16 | static_cast<uint32_t>(BIT_REVERSED[(v >> 16) & 0xff]) << 8 | BIT_REVERSED[v >> 24];
}

// Product of two residues modulo the CRC-16 generator.
uint16_t crc16_mulmod(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (int i = 0; i < 16; ++i)
    if (b & (1u << i)) p ^= a << i;
  for (int i = 30; i >= 16; --i)
    if (p & (1u << i)) p ^= (0x10000u | CRC16_POLY) << (i - 16);
  return static_cast<uint16_t>(p);
}

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ---- processor features ---------------------------------------------------

struct CpuFeatures {
  bool sha = false;
  bool clmul = false;
};

CpuFeatures probe_cpu() {
  CpuFeatures f;
#if OZARN_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), pclmul = c & (1u << 1);
  f.clmul = pclmul && ssse3 && sse41;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    __cpuid_count(7, 0, a7, b7, c7, d7);
    f.sha = (b7 & (1u << 29)) && ssse3 && sse41;
  }
#endif
  return f;
}

const CpuFeatures& cpu() {
  static const CpuFeatures features = probe_cpu();
  return features;
}

// ---- SHA-256 --------------------------------------------------------------

constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr uint32_t SHA256_IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using Sha256Blocks = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  uint32_t w[64];
  for (; blocks > 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if OZARN_X86
// The SHA extensions keep the state as two vectors, ABEF and CDGH.  Each
// group of four rounds adds K to four message words, runs sha256rnds2 twice
// (two rounds each), and extends the schedule with msg1/msg2 four words ahead.
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_shani(uint32_t state[8], const uint8_t* data,
                                                                      size_t blocks) {
  const __m128i bswap32 = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);          // CDAB
  st1 = _mm_shuffle_epi32(st1, 0x1B);          // EFGH
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);  // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);       // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = st0, cdgh = st1;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4)
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), bswap32);
      __m128i msg = _mm_add_epi32(w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&SHA256_K[4 * g])));
      st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
      if (g >= 3 && g <= 14) {
        // W[4g+4..4g+7] = msg2(msg1(...) + W[4g+1..4g+4] shifted, W[4g..4g+3])
        __m128i t = _mm_alignr_epi8(w[g & 3], w[(g + 3) & 3], 4);
        w[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) & 3], t), w[g & 3]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
      if (g >= 1 && g <= 12) w[(g + 3) & 3] = _mm_sha256msg1_epu32(w[(g + 3) & 3], w[g & 3]);
    }
    st0 = _mm_add_epi32(st0, abef);
    st1 = _mm_add_epi32(st1, cdgh);
  }

  tmp = _mm_shuffle_epi32(st0, 0x1B);     // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);     // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);  // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), st1);
}
#endif

// Whole blocks straight from the input; the padding (0x80, zeros, the
// 64-bit big-endian bit count) in one or two final blocks.
void sha256_with(Sha256Blocks blocks, const uint8_t* data, size_t len, uint8_t out[32]) {
  uint32_t state[8];
  std::memcpy(state, SHA256_IV, sizeof state);
  size_t full = len / 64;
  if (full) blocks(state, data, full);
  uint8_t tail[128] = {};
  size_t rem = len % 64;
  if (rem) std::memcpy(tail, data + full * 64, rem);
  tail[rem] = 0x80;
  size_t padded = rem + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(len) * 8;
  for (int i = 0; i < 8; ++i) tail[padded - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  blocks(state, tail, padded / 64);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state[i]);
}

}  // namespace

// ---- public entry points and the individual paths -------------------------

bool cpu_has_sha_ni() { return cpu().sha; }
bool cpu_has_clmul() { return cpu().clmul; }

uint16_t crc16_update_portable(uint16_t reg, const uint8_t* p, size_t len) {
  const auto& t = CRC16_TABLES.t;
  uint32_t r = reg;
  while (len >= 16) {
    r = t[15][p[0] ^ (r >> 8)] ^ t[14][p[1] ^ (r & 0xff)] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^
        t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
        t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    p += 16;
    len -= 16;
  }
  while (len--) r = ((r << 8) & 0xffff) ^ t[0][(r >> 8) ^ *p++];
  return static_cast<uint16_t>(r);
}

#if OZARN_X86
namespace {

#define OZARN_CLMUL __attribute__((target("pclmul,ssse3,sse4.1")))

// a(x)·x^D modulo P, for a 128-bit a: hi·(x^(D+64) mod P) + lo·(x^D mod P).
// k holds x^(D+64) mod P in its high half and x^D mod P in its low half.
OZARN_CLMUL inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

// Sixteen message bytes as a 128-bit polynomial, first message bit highest.
// With ReverseBits the bits of each byte are mirrored first, which turns a
// reflected CRC into the plain MSB-first one over the mirrored bytes.
template <bool ReverseBits>
OZARN_CLMUL inline __m128i load_block(const uint8_t* p) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (ReverseBits) {
    const __m128i rev4 = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF);
    const __m128i low = _mm_set1_epi8(0x0F);
    __m128i lo = _mm_shuffle_epi8(rev4, _mm_and_si128(x, low));
    __m128i hi = _mm_shuffle_epi8(rev4, _mm_and_si128(_mm_srli_epi16(x, 4), low));
    x = _mm_or_si128(_mm_slli_epi16(lo, 4), hi);
  }
  return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// Folds the whole 16-byte blocks of p (len >= 256) into one 128-bit value
// congruent to them modulo the generator of degree Deg, eight lanes 128
// bytes apart and then lane by lane.  The register's starting value is the
// same as xoring it into the first Deg bits.  The remainder is stored as 16
// big-endian bytes whose CRC from register 0 is the register after the
// folded prefix; returns the number of bytes folded.
template <int Deg, uint64_t Poly, bool ReverseBits>
OZARN_CLMUL size_t fold_blocks(const uint8_t* p, size_t len, uint64_t reg, uint8_t rest[16]) {
  constexpr int LANES = 8;
  constexpr uint64_t k_lanes_hi = xpow_mod(128 * LANES + 64, Deg, Poly), k_lanes_lo = xpow_mod(128 * LANES, Deg, Poly);
  constexpr uint64_t k_block_hi = xpow_mod(192, Deg, Poly), k_block_lo = xpow_mod(128, Deg, Poly);
  const __m128i k_lanes = _mm_set_epi64x(static_cast<long long>(k_lanes_hi), static_cast<long long>(k_lanes_lo));
  const __m128i k_block = _mm_set_epi64x(static_cast<long long>(k_block_hi), static_cast<long long>(k_block_lo));
  const uint8_t* const begin = p;
  __m128i x[LANES];
  for (int i = 0; i < LANES; ++i) x[i] = load_block<ReverseBits>(p + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_set_epi64x(static_cast<long long>(reg << (64 - Deg)), 0));
  p += 16 * LANES;
  len -= 16 * LANES;
  while (len >= 16 * LANES) {
    for (int i = 0; i < LANES; ++i) x[i] = _mm_xor_si128(fold(x[i], k_lanes), load_block<ReverseBits>(p + 16 * i));
    p += 16 * LANES;
    len -= 16 * LANES;
  }
  __m128i acc = x[0];
  for (int i = 1; i < LANES; ++i) acc = _mm_xor_si128(fold(acc, k_block), x[i]);
  while (len >= 16) {
    acc = _mm_xor_si128(fold(acc, k_block), load_block<ReverseBits>(p));
    p += 16;
    len -= 16;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest),
                   _mm_shuffle_epi8(acc, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)));
  return static_cast<size_t>(p - begin);
}

constexpr size_t FOLD_MIN = 256;  // below this the tables are as fast

}  // namespace

uint16_t crc16_update_clmul(uint16_t reg, const uint8_t* p, size_t len) {
  if (len < FOLD_MIN) return crc16_update_portable(reg, p, len);
  uint8_t rest[16];
  size_t done = fold_blocks<16, CRC16_POLY, false>(p, len, reg, rest);
  return crc16_update_portable(crc16_update_portable(0, rest, 16), p + done, len - done);
}

// The reflected CRC-32 is the MSB-first CRC with the same generator over
// bit-mirrored bytes, mirrored back at the end.
uint32_t crc32_clmul(const uint8_t* p, size_t len) {
  if (len < FOLD_MIN) return crc32_portable(p, len);
  uint8_t rest[16];
  size_t done = fold_blocks<32, CRC32_POLY, true>(p, len, 0xFFFFFFFFu, rest);
  uint32_t r = 0;
  for (uint8_t b : rest) r = (r << 8) ^ CRC32_MSB_TABLE[(r >> 24) ^ b];
  for (size_t i = done; i < len; ++i) r = (r << 8) ^ CRC32_MSB_TABLE[(r >> 24) ^ BIT_REVERSED[p[i]]];
  return ~reverse_bits32(r);
}

void sha256_shani(const uint8_t* data, size_t len, uint8_t out[32]) { sha256_with(sha256_blocks_shani, data, len, out); }
#else
uint16_t crc16_update_clmul(uint16_t reg, const uint8_t* p, size_t len) { return crc16_update_portable(reg, p, len); }
uint32_t crc32_clmul(const uint8_t* p, size_t len) { return crc32_portable(p, len); }
void sha256_shani(const uint8_t* data, size_t len, uint8_t out[32]) { sha256_portable(data, len, out); }
#endif

void sha256_portable(const uint8_t* data, size_t len, uint8_t out[32]) {
  sha256_with(sha256_blocks_portable, data, len, out);
}

uint32_t crc32_portable(const uint8_t* p, size_t len) {
  const auto& t = CRC32_TABLES.t;
  uint32_t c = 0xFFFFFFFFu;
  while (len >= 16) {
    uint32_t w0 = load_le32(p) ^ c, w1 = load_le32(p + 4), w2 = load_le32(p + 8), w3 = load_le32(p + 12);
    c = t[15][w0 & 0xff] ^ t[14][(w0 >> 8) & 0xff] ^ t[13][(w0 >> 16) & 0xff] ^ t[12][w0 >> 24] ^
        t[11][w1 & 0xff] ^ t[10][(w1 >> 8) & 0xff] ^ t[9][(w1 >> 16) & 0xff] ^ t[8][w1 >> 24] ^
        t[7][w2 & 0xff] ^ t[6][(w2 >> 8) & 0xff] ^ t[5][(w2 >> 16) & 0xff] ^ t[4][w2 >> 24] ^
        t[3][w3 & 0xff] ^ t[2][(w3 >> 8) & 0xff] ^ t[1][(w3 >> 16) & 0xff] ^ t[0][w3 >> 24];
    p += 16;
    len -= 16;
  }
  while (len--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
  return ~c;
}

uint16_t crc16_update(uint16_t reg, const uint8_t* data, size_t len) {
  return cpu_has_clmul() ? crc16_update_clmul(reg, data, len) : crc16_update_portable(reg, data, len);
}

uint16_t crc16(const uint8_t* data, size_t len) { return crc16_update(0xFFFF, data, len); }

uint32_t crc32(const uint8_t* data, size_t len) {
  return cpu_has_clmul() ? crc32_clmul(data, len) : crc32_portable(data, len);
}

void sha256(const uint8_t* data, size_t len, uint8_t out[32]) {
  if (cpu_has_sha_ni())
    sha256_shani(data, len, out);
  else
    sha256_portable(data, len, out);
}

namespace {

Sha256Blocks sha256_blocks() {
#if OZARN_X86
  if (cpu_has_sha_ni()) return sha256_blocks_shani;
#endif
  return sha256_blocks_portable;
}

}  // namespace

Sha256::Sha256() { std::memcpy(state_, SHA256_IV, sizeof state_); }

void Sha256::update(const uint8_t* data, size_t len) {
  if (len == 0) return;
  total_ += len;
  Sha256Blocks blocks = sha256_blocks();
  if (used_ > 0) {
    size_t take = std::min(len, sizeof block_ - used_);
    std::memcpy(block_ + used_, data, take);
    used_ += take;
    data += take;
    len -= take;
    if (used_ < sizeof block_) return;
    blocks(state_, block_, 1);
    used_ = 0;
  }
  if (len >= 64) {
    blocks(state_, data, len / 64);
    data += len / 64 * 64;
    len %= 64;
  }
  if (len > 0) std::memcpy(block_, data, len);
  used_ = len;
}

void Sha256::final(uint8_t out[32]) {
  uint8_t tail[128] = {};
  if (used_) std::memcpy(tail, block_, used_);
  tail[used_] = 0x80;
  size_t padded = used_ + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = total_ * 8;
  for (int i = 0; i < 8; ++i) tail[padded - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  sha256_blocks()(state_, tail, padded / 64);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state_[i]);
}

// Feeding a zero byte multiplies the register by x^8 modulo P, so n zero
// bytes multiply it by (x^8)^n, formed by repeated squaring.
uint16_t crc16_zeros(uint16_t reg, uint64_t n) {
  uint32_t result = reg;
  uint32_t base = 0x100;  // x^8
  while (n) {
    if (n & 1) result = crc16_mulmod(result, base);
    base = crc16_mulmod(base, base);
    n >>= 1;
  }
  return static_cast<uint16_t>(result);
}

void checksum_init() { (void)cpu(); }

}  // namespace ozarn
