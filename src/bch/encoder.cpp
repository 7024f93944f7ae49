// The generator-remainder register of a code.
//
// Pipeline: generator polynomial (catalogue pool) -> register layout -> byte
// table (256 entries, bit-serial definition) -> 8 slicing tables over 64-bit
// words.  Data is fed 8 bytes at a time: the top register word XOR the next
// 8 input bytes (big-endian) selects one entry per byte lane, the register
// moves up one word, and the 8 entries are XORed in.  By linearity this is
// the same as 64 single-bit steps.  Short tails go through the lane-0 table a
// byte at a time, and the last parity_bits mod 8 parity bits of a check go
// bit by bit.
#include <cstring>
#include <mutex>
#include <new>

#include "bch/gf.h"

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
void feed_words(uint64_t* reg, const uint8_t* p, uint64_t len, const uint64_t* slices) {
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

using FeedFn = void (*)(uint64_t*, const uint8_t*, uint64_t, const uint64_t*);

template <int... W>
constexpr FeedFn feed_for(int words, std::integer_sequence<int, W...>) {
  FeedFn f = nullptr;
  ((f = (words == W + 1) ? &feed_words<W + 1> : f), ...);
  return f;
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
    enc.feed(r, data, len + whole, enc.slices.data());
  } else {
    if (len > 0) enc.feed(r, data, len, enc.slices.data());
    enc.feed(r, parity, whole, enc.slices.data());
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
      s[static_cast<size_t>(v) * W + b / 8] |= uint64_t{enc->table[static_cast<size_t>(v) * pb + b]} << (56 - 8 * (b % 8));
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
  enc->feed = feed_for(W, std::make_integer_sequence<int, BCH_REGISTER_WORDS>{});
  return enc;
}

}  // namespace

std::unique_ptr<BchEncoder> bch_encoder_new(const BchCode& code) {
  try {
    return build_encoder(code);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void bch_encoder_free(std::unique_ptr<BchEncoder>& enc) { enc.reset(); }

const BchEncoder* bch_encoder_for(const BchCode& code) {
  static std::once_flag once[BCH_CODE_COUNT];
  static std::unique_ptr<BchEncoder> slot[BCH_CODE_COUNT];
  const BchCode* row = bch_code_by_id(code.id);
  if (!row || row->m != code.m || row->t != code.t || row->parity_bits != code.parity_bits) return nullptr;
  const int i = row->id - 1;
  try {
    // A failed build throws out of call_once and leaves the slot to be tried again.
    std::call_once(once[i], [&] { slot[i] = build_encoder(*row); });
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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
  if (len > 0) enc.feed(r, data, len, enc.slices.data());
  words_to_bytes(r, enc.parity_bytes, parity);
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

uint32_t bch_eval_remainder(const uint8_t* bits, int nbits, uint32_t x, uint32_t poly, int m) {
  uint32_t r = 0;
  for (int i = 0; i < nbits; ++i) {
    // r = r·x in GF(2^m), shift and add.
    uint32_t a = r, b = x, p = 0;
    while (b) {
      if (b & 1) p ^= a;
      b >>= 1;
      a <<= 1;
      if ((a >> m) & 1) a ^= poly;
    }
    r = p ^ ((bits[i / 8] >> (7 - i % 8)) & 1u);
  }
  return r;
}

}  // namespace ozarn
