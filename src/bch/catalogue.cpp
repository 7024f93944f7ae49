// The code catalogue: rows are fixed at compile time; the generator pool is
// built once, on first use, by the narrow-sense construction
//   g(x) = lcm(M_1(x), M_3(x), ..., M_(2t-1)(x)),
// M_i the minimal polynomial over GF(2) of alpha^i.  For every row of the
// catalogue the t minimal polynomials are distinct and of degree m.
#include "bch/catalogue.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

namespace ozarn {

namespace {

constexpr int MIN_M = 7;
constexpr int MAX_M = 22;
constexpr std::array<int, 6> T_COLUMNS = {1, 2, 4, 8, 16, 32};
constexpr std::array<uint32_t, MAX_M - MIN_M + 1> PRIMITIVE = {
    0xef,   0x12b,   0x3e3,   0x74d,   0xe27,   0x1745,   0x294b,   0x4627,
    0xb3d7, 0x15fbd, 0x311ad, 0x4f0cf, 0xa4dd5, 0x170a57, 0x3d4fd9, 0x45df9d,
};
constexpr size_t POOL_SIZE = 1613;

constexpr bool in_catalogue(int m, int t) { return 8ull * m * t <= (1ull << m) - 1; }

struct Rows {
  std::array<BchCode, BCH_CODE_COUNT> row{};
  int count = 0;
  size_t pool_size = 0;
};

constexpr Rows make_rows() {
  Rows r;
  uint16_t offset = 0;
  for (int m = MIN_M; m <= MAX_M; ++m) {
    for (int t : T_COLUMNS) {
      if (!in_catalogue(m, t)) continue;
      BchCode& c = r.row[r.count];
      c.id = static_cast<uint16_t>(r.count + 1);
      c.m = static_cast<uint8_t>(m);
      c.t = static_cast<uint8_t>(t);
      c.parity_bits = static_cast<uint16_t>(m * t);
      c.n = (1u << m) - 1;
      c.generator_bytes = static_cast<uint16_t>((m * t + 1 + 7) / 8);
      c.generator_offset = offset;
      offset = static_cast<uint16_t>(offset + c.generator_bytes);
      ++r.count;
    }
  }
  r.pool_size = offset;
  return r;
}

constexpr Rows ROWS = make_rows();
static_assert(ROWS.count == BCH_CODE_COUNT);
static_assert(ROWS.pool_size == POOL_SIZE);
static_assert(ROWS.row[0].id == 1 && ROWS.row[BCH_CODE_COUNT - 1].id == BCH_CODE_COUNT);

// Minimal GF(2^m) arithmetic for the one-off pool construction.
struct Field {
  int m;
  uint32_t poly;
  uint32_t n;
  uint32_t mul(uint32_t a, uint32_t b) const {
    uint32_t p = 0;
    while (b) {
      if (b & 1) p ^= a;
      b >>= 1;
      a <<= 1;
      if (a >> m) a ^= poly;
    }
    return p;
  }
  uint32_t alpha_pow(uint64_t e) const {
    e %= n;
    uint32_t r = 1, base = 2;
    while (e) {
      if (e & 1) r = mul(r, base);
      base = mul(base, base);
      e >>= 1;
    }
    return r;
  }
};

// GF(2) polynomial as a bit vector, bit i = coefficient of x^i.
using Poly2 = std::vector<uint64_t>;

int degree(const Poly2& p) {
  for (size_t w = p.size(); w-- > 0;)
    if (p[w]) return static_cast<int>(w * 64 + 63 - __builtin_clzll(p[w]));
  return -1;
}

// a times b: a shifted by each power of x present in b, added in.
Poly2 multiply(const Poly2& a, const Poly2& b) {
  int da = degree(a), db = degree(b);
  Poly2 r((da + db) / 64 + 2, 0);
  for (int j = 0; j <= db; ++j) {
    if (!((b[j / 64] >> (j % 64)) & 1)) continue;
    const size_t w = static_cast<size_t>(j / 64);
    const int s = j % 64;
    for (size_t i = 0; i <= static_cast<size_t>(da / 64); ++i) {
      r[i + w] ^= a[i] << s;
      if (s) r[i + w + 1] ^= a[i] >> (64 - s);
    }
  }
  return r;
}

// Minimal polynomial of alpha^i: the product of (x + alpha^e) over the
// cyclotomic coset {i, 2i, 4i, ...} mod n.  Its coefficients lie in GF(2).
Poly2 minimal_polynomial(const Field& f, uint32_t i) {
  std::vector<uint32_t> coef = {1};  // coef[d] = coefficient of x^d, field elements
  uint32_t e = i;
  uint32_t root = f.alpha_pow(e);  // alpha^e; the next one is its square
  do {
    std::vector<uint32_t> next(coef.size() + 1, 0);
    for (size_t d = 0; d < coef.size(); ++d) {
      next[d + 1] ^= coef[d];
      next[d] ^= f.mul(coef[d], root);
    }
    coef.swap(next);
    e = static_cast<uint32_t>((2ull * e) % f.n);
    root = f.mul(root, root);
  } while (e != i);
  Poly2 r(coef.size() / 64 + 1, 0);
  for (size_t d = 0; d < coef.size(); ++d) {
    if (coef[d] > 1) std::abort();  // cannot happen for a conjugate product
    if (coef[d]) r[d / 64] |= 1ull << (d % 64);
  }
  return r;
}

uint32_t coset_leader(uint32_t i, uint32_t n) {
  uint32_t best = i, e = i;
  do {
    e = static_cast<uint32_t>((2ull * e) % n);
    if (e < best) best = e;
  } while (e != i);
  return best;
}

std::vector<uint8_t> build_pool() {
  std::vector<uint8_t> pool(POOL_SIZE, 0);
  for (const BchCode& c : ROWS.row) {
    Field f{c.m, PRIMITIVE[c.m - MIN_M], c.n};
    Poly2 g = {1};
    std::vector<uint32_t> leaders;
    for (uint32_t i = 1; i < 2u * c.t; i += 2) {
      uint32_t lead = coset_leader(i, c.n);
      bool seen = false;
      for (uint32_t l : leaders) seen = seen || l == lead;
      if (seen) continue;
      leaders.push_back(lead);
      g = multiply(g, minimal_polynomial(f, i));
    }
    int d = degree(g);
    for (int b = 0; b <= d && b < 8 * c.generator_bytes; ++b)
      if ((g[b / 64] >> (b % 64)) & 1) pool[c.generator_offset + b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  }
  return pool;
}

const std::vector<uint8_t>& pool() {
  static const std::vector<uint8_t> p = build_pool();  // thread-safe, built on first use
  return p;
}

}  // namespace

uint32_t bch_primitive_poly(int m) { return (m >= MIN_M && m <= MAX_M) ? PRIMITIVE[m - MIN_M] : 0; }

const uint8_t* bch_generator_pool() { return pool().data(); }
size_t bch_generator_pool_size() { return pool().size(); }

// Rows are stored in id order from 1, so the row of an id is found directly.
const BchCode* bch_code_by_id(uint32_t id) { return (id >= 1 && id <= BCH_CODE_COUNT) ? &ROWS.row[id - 1] : nullptr; }

int bch_t_for_level(unsigned level) {
  static constexpr int T[8] = {0, 1, 2, 4, 8, 16, 32, 32};
  return level < 8 ? T[level] : -1;
}

const BchCode* bch_pick_code(uint64_t blob_len, int t) {
  bool column = false;
  for (int c : T_COLUMNS) column = column || c == t;
  if (!column) return nullptr;
  // First fit in increasing m: n >= 8·blob_len + m·t, that is blob_len <= k.
  for (const BchCode& c : ROWS.row)
    if (c.t == t && blob_len <= bch_data_bytes(c)) return &c;
  return nullptr;
}

uint32_t bch_parity_bytes(const BchCode& code) { return (code.parity_bits + 7u) / 8u; }

uint64_t bch_data_bytes(const BchCode& code) { return (uint64_t{code.n} - code.parity_bits) / 8; }

uint64_t bch_codeword_size(uint64_t len, const BchCode& code) {
  const uint64_t p = bch_parity_bytes(code);
  return len > std::numeric_limits<uint64_t>::max() - p ? 0 : len + p;
}

uint64_t bch_codeword_count(uint64_t L, const BchCode& code) {
  uint64_t k = bch_data_bytes(code);
  return L == 0 ? 1 : (L - 1) / k + 1;
}

uint64_t bch_protected_size(uint64_t L, const BchCode& code) {
  const uint64_t p = bch_parity_bytes(code);
  const uint64_t words = bch_codeword_count(L, code);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  if (words > max / p) return 0;
  const uint64_t parity = words * p;
  if (L > max - parity) return 0;
  return L + parity;
}

}  // namespace ozarn
