// GF(2^m) tables and products.
//
// The log/antilog tables of each m in use (32 MiB at m = 22), built once and
// shared by all threads, are kept together with the small derived constants
// the root finders use: the Barrett constant of the carry-less multiply, the
// trace as a bit mask, and a linear solution of y^2 + y = c.
#include <memory>
#include <mutex>
#include <new>

#include "bch/gf.h"
#include "bch/gf_kernels.h"

namespace ozarn {

namespace {

// Element products by shift-and-add, for the derived constants.
uint32_t slow_mul(uint32_t a, uint32_t b, uint32_t poly, int m) {
  uint32_t p = 0;
  for (; b; b >>= 1) {
    if (b & 1) p ^= a;
    a <<= 1;
    if (a >> m) a ^= poly;
  }
  return p;
}

uint32_t trace_of(uint32_t c, uint32_t poly, int m) {
  uint32_t s = 0;
  for (int i = 0; i < m; ++i) {
    s ^= c;
    c = slow_mul(c, c, poly, m);
  }
  return s;  // 0 or 1
}

void derive_constants(GfTables& tb) {
  const int m = tb.m;
  const uint32_t poly = tb.poly;
  tb.field = gf_field(m, poly);
  tb.trace_mask = 0;
  for (int i = 0; i < m; ++i)
    if (trace_of(1u << i, poly, m)) tb.trace_mask |= 1u << i;
  // For Tr(delta) = 1 and Tr(c) = 0, y = sum_(i<m) c^(2^i) · w_i with
  // w_i = sum_(i<j<m) delta^(2^j) solves y^2 + y = c.  y is linear in c, so
  // it is kept per basis element; a basis element of trace 1 gets some value
  // too, and those cancel in pairs for every c of trace 0.
  uint32_t delta = 1;
  while (trace_of(delta, poly, m) == 0) delta <<= 1;
  uint32_t dp[32];  // delta^(2^j)
  dp[0] = delta;
  for (int j = 1; j < m; ++j) dp[j] = slow_mul(dp[j - 1], dp[j - 1], poly, m);
  uint32_t w[32];
  w[m - 1] = 0;
  for (int i = m - 2; i >= 0; --i) w[i] = w[i + 1] ^ dp[i + 1];
  for (int b = 0; b < m; ++b) {
    uint32_t c = 1u << b, y = 0;
    for (int i = 0; i < m; ++i) {
      y ^= slow_mul(c, w[i], poly, m);
      c = slow_mul(c, c, poly, m);
    }
    tb.quadratic[b] = y;
  }
}

}  // namespace

GfField gf_field(int m, uint32_t poly) {
  GfField f;
  f.m = m;
  f.n = (1u << m) - 1;
  f.poly = poly;
  // mu = floor(x^(2m) / poly) by long division.
  uint64_t rem = uint64_t{1} << (2 * m);
  uint32_t q = 0;
  for (int d = 2 * m; d >= m; --d) {
    if ((rem >> d) & 1) {
      rem ^= static_cast<uint64_t>(poly) << (d - m);
      q |= 1u << (d - m);
    }
  }
  f.mu = q;
  return f;
}

namespace {

std::unique_ptr<GfTables> build_tables(int m, uint32_t poly) {
  auto tb = std::make_unique<GfTables>();
  const uint32_t size = 1u << m;
  const uint32_t n = size - 1;
  tb->antilog.resize(size);
  tb->log.resize(size);
  uint32_t c = 1;
  for (uint32_t i = 0; i < n; ++i) {
    tb->antilog[i] = c;
    tb->log[c] = i;
    c = ((c >> (m - 1)) & 1) ? ((c << 1) ^ poly) & n : (c << 1) & n;
  }
  tb->antilog[n] = 1;
  tb->log[0] = 0;
  tb->m = m;
  tb->n = n;
  tb->poly = poly;
  tb->shift_multiply = m > 16;
  derive_constants(*tb);
  return tb;
}

}  // namespace

// Built once per field on first use and kept: entries decoded at the same
// time on several threads use codes of different fields, and a table in use
// must never be replaced under another thread.
const GfTables* gf_tables(int m) {
  constexpr int MAX_M = 32;
  static std::once_flag once[MAX_M + 1];
  static std::unique_ptr<GfTables> slot[MAX_M + 1];
  if (m < 1 || m > MAX_M) return nullptr;
  const uint32_t poly = bch_primitive_poly(m);
  if (poly == 0) return nullptr;
  // A failed build throws out of call_once and leaves the slot to be tried again.
  std::call_once(once[m], [&] { slot[m] = build_tables(m, poly); });
  return slot[m].get();
}

uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables& tables) {
  if (a == 0 || b == 0) return 0;
  // Above m = 16 the tables are too large to hit the cache: multiply
  // carry-less and reduce instead (the same product).
  if (tables.shift_multiply) return gf_kernels().mul(a, b, tables.field);
  uint32_t s = tables.log[a] + tables.log[b];
  if (s >= tables.n) s -= tables.n;
  return tables.antilog[s];
}

void gf_mul_array(uint32_t* a, const uint32_t* b, int n, const GfTables& tables) {
  gf_kernels().mul_array(a, b, n, tables.field);
}

const GfKernels& gf_kernels() {
  static const GfKernels& k = gf_kernels_vclmul()  ? *gf_kernels_vclmul()
                              : gf_kernels_clmul() ? *gf_kernels_clmul()
                                                   : gf_kernels_portable();
  return k;
}

}  // namespace ozarn
