// The field kernels, written once over a multiplier `Ops` and compiled twice
// (gf_kernels_clmul.cpp, gf_kernels_portable.cpp).  Ops = BarrettOps<Clmul>
// provides
//   static uint64_t clmul(uint64_t a, uint64_t b)  carry-less product
//   uint32_t reduce(uint64_t p)                    p mod poly, deg p <= 2m - 2
//   uint32_t mul(a, b), sqr(a)
// Include this only from those two files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bch/gf_kernels.h"

namespace ozarn::gf_detail {

inline constexpr int MAXD = GF_ROOTS_MAX_DEGREE;
inline constexpr int BM_CAP = 65;  // 2t + 1 coefficients at t = 32
inline constexpr int MAX_M = 22;

// Polynomials over GF(2^m) are coefficient arrays indexed by degree, with
// their degree kept beside them (-1 for the zero polynomial).
inline int poly_degree(const uint32_t* p, int d) {
  while (d >= 0 && p[d] == 0) --d;
  return d;
}

// Field operations over a carry-less product Clmul::clmul.  Barrett: with
// mu = floor(x^(2m) / poly), q = floor(floor(p / x^m) · mu / x^m) is the
// exact quotient p / poly for deg p < 2m, and p - q·poly the remainder.
template <class Clmul>
struct BarrettOps {
  int m;
  uint32_t poly, mu, mask;
  // The same operations on the multiplier's own register type V, for loops
  // that keep their operands there (no moves in and out per product).
  using V = typename Clmul::V;
  using Shift = typename Clmul::Shift;
  V vpoly, vmu;
  Shift vshift;
  explicit BarrettOps(const GfField& f)
      : m(f.m), poly(f.poly), mu(f.mu), mask(f.n), vpoly(Clmul::load(f.poly)), vmu(Clmul::load(f.mu)),
        vshift(Clmul::make_shift(f.m)) {}
  static uint64_t clmul(uint64_t a, uint64_t b) { return Clmul::clmul(a, b); }
  uint32_t reduce(uint64_t p) const {
    const uint64_t q = clmul(p >> m, mu) >> m;
    return static_cast<uint32_t>(p ^ clmul(q, poly)) & mask;
  }
  uint32_t mul(uint32_t a, uint32_t b) const { return reduce(clmul(a, b)); }
  uint32_t sqr(uint32_t a) const { return reduce(clmul(a, a)); }

  static V vload(uint32_t a) { return Clmul::load(a); }
  static uint32_t vstore(V v) { return Clmul::store(v); }
  static V vzero() { return Clmul::load(0); }
  static V vclmul(V a, V b) { return Clmul::vclmul(a, b); }
  static V vxor(V a, V b) { return Clmul::vxor(a, b); }
  static V vdot(V acc, const V* a, const V* b, int n) { return Clmul::dot(acc, a, b, n); }
  V vreduce(V p) const {
    const V q = Clmul::srl(vclmul(Clmul::srl(p, vshift), vmu), vshift);
    return vxor(p, vclmul(q, vpoly));  // exact: degree below m
  }
};

template <class Ops>
struct Kernels {
  // ---------------------------------------------------------------- helpers

  static void make_monic(const Ops& o, uint32_t* p, int d, uint32_t poly) {
    if (p[d] == 1) return;
    const uint32_t inv = gf_inv(p[d], poly);
    for (int i = 0; i < d; ++i) p[i] = o.mul(p[i], inv);
    p[d] = 1;
  }

  // a = a mod b (b monic, degree db >= 1); returns the degree of the rest.
  static int poly_mod(const Ops& o, uint32_t* a, int da, const uint32_t* b, int db) {
    for (int d = da; d >= db; --d) {
      const uint32_t q = a[d];
      if (q == 0) continue;
      a[d] = 0;
      uint32_t* r = a + d - db;
      for (int h = 0; h < db; ++h) r[h] ^= o.mul(q, b[h]);
    }
    return poly_degree(a, std::min(da, db - 1));
  }

  // Monic gcd of a (monic, degree da >= 1) and b (degree db < da, -1 if zero)
  // into out; returns its degree.
  static int poly_gcd(const Ops& o, uint32_t poly, const uint32_t* a, int da, const uint32_t* b, int db,
                      uint32_t* out) {
    uint32_t buf0[MAXD + 1], buf1[MAXD + 1];
    uint32_t* A = buf0;
    uint32_t* B = buf1;
    std::memcpy(A, a, sizeof(uint32_t) * (da + 1));
    if (db >= 0) std::memcpy(B, b, sizeof(uint32_t) * (db + 1));
    while (db >= 0) {
      make_monic(o, B, db, poly);
      da = poly_mod(o, A, da, B, db);
      std::swap(A, B);
      std::swap(da, db);
    }
    std::memcpy(out, A, sizeof(uint32_t) * (da + 1));
    return da;
  }

  // q = f / g for monic g dividing monic f; returns the degree of q.
  static int poly_div_exact(const Ops& o, const uint32_t* f, int df, const uint32_t* g, int dg, uint32_t* q) {
    uint32_t r[MAXD + 1];
    std::memcpy(r, f, sizeof(uint32_t) * (df + 1));
    for (int d = df; d >= dg; --d) {
      const uint32_t c = r[d];
      q[d - dg] = c;
      if (c == 0) continue;
      r[d] = 0;
      for (int h = 0; h < dg; ++h) r[d - dg + h] ^= o.mul(c, g[h]);
    }
    return df - dg;
  }

  static uint32_t sqrt(const Ops& o, uint32_t b, int m) {
    for (int i = 1; i < m; ++i) b = o.sqr(b);  // b^(2^(m-1))
    return b;
  }

  // Roots of x^2 + a x + b (b != 0).
  static int quadratic(const Ops& o, uint32_t a, uint32_t b, const GfTables& tb, uint32_t* out) {
    if (a == 0) {
      out[0] = sqrt(o, b, tb.m);  // double root, counted once
      return 1;
    }
    // x = a·y turns it into y^2 + y = b / a^2.
    const uint32_t ia = gf_inv(a, tb.poly);
    const uint32_t c = o.mul(b, o.sqr(ia));
    if (gf_trace(c, tb)) return 0;
    uint32_t y = 0;
    for (uint32_t bits = c; bits; bits &= bits - 1) y ^= tb.quadratic[__builtin_ctz(bits)];
    const uint32_t r = o.mul(a, y);
    out[0] = r;
    out[1] = r ^ a;
    return 2;
  }

  // X[i] = x^(2^i) mod M for i = 0..m (M monic, degree D >= 2), D
  // coefficients each.  Squaring is P^2 = sum P_i^2 x^(2i), with the powers
  // x^e mod M for D <= e <= 2D - 2 precomputed; the products of each output
  // coefficient are summed unreduced and reduced once.
  // FD: the degree when known at compile time (the loops then unroll and
  // the coefficients stay in registers), 0 for any degree.
  template <int FD>
  static void frobenius_n(const Ops& o, const uint32_t* M, int Drt, int m, uint32_t (*X)[MAXD]) {
    using V = typename Ops::V;
    const int D = FD ? FD : Drt;
    const int j0 = (D + 1) / 2, nj = D - j0;
    // x^e mod M for e = D .. 2D - 2, one from the other (x^D = M - x^D);
    // the rows of even e are kept transposed, Rt[h][e/2 - j0], so each
    // output coefficient of a squaring reads one row.
    V Mv[MAXD], row[MAXD];
    for (int h = 0; h < D; ++h) row[h] = Mv[h] = Ops::vload(M[h]);
    V Rt[MAXD][MAXD / 2];
    for (int e = D;; ++e) {
      if (e % 2 == 0)
        for (int h = 0; h < D; ++h) Rt[h][e / 2 - j0] = row[h];
      if (e == 2 * D - 2) break;
      const V top = row[D - 1];
      for (int h = D - 1; h > 0; --h) row[h] = Ops::vxor(row[h - 1], o.vreduce(Ops::vclmul(top, Mv[h])));
      row[0] = o.vreduce(Ops::vclmul(top, Mv[0]));
    }
    V P[MAXD];
    for (int h = 0; h < D; ++h) P[h] = Ops::vzero();
    P[1] = Ops::vload(1);
    for (int h = 0; h < D; ++h) X[0][h] = 0;
    X[0][1] = 1;
    for (int i = 0; i < m; ++i) {
      V sq[MAXD];
      for (int j = 0; j < D; ++j) sq[j] = Ops::vclmul(P[j], P[j]);
      V s[MAXD / 2];
      for (int j = 0; j < nj; ++j) s[j] = o.vreduce(sq[j0 + j]);
      for (int h = 0; h < D; ++h) {
        V acc = (h % 2 == 0 && h / 2 < j0) ? sq[h / 2] : Ops::vzero();
        P[h] = o.vreduce(Ops::vdot(acc, s, Rt[h], nj));
        X[i + 1][h] = Ops::vstore(P[h]);
      }
    }
  }

  static void frobenius(const Ops& o, const uint32_t* M, int D, int m, uint32_t (*X)[MAXD]) {
    switch (D) {
      case 3: return frobenius_n<3>(o, M, D, m, X);
      case 4: return frobenius_n<4>(o, M, D, m, X);
      case 5: return frobenius_n<5>(o, M, D, m, X);
      case 6: return frobenius_n<6>(o, M, D, m, X);
      case 7: return frobenius_n<7>(o, M, D, m, X);
      case 8: return frobenius_n<8>(o, M, D, m, X);
      default: return frobenius_n<0>(o, M, D, m, X);
    }
  }

  // Roots of G (monic, squarefree, a product of distinct linear factors,
  // degree dG >= 3) given X[i] = x^(2^i) mod G.  Berlekamp's trace method:
  // for beta = alpha^k, Tr(beta·x) = sum beta^(2^i) x^(2^i) is 0 or 1 at each
  // root, so gcd(F, Tr(beta·x) mod F) splits F unless all its roots agree;
  // two distinct roots disagree for some basis element beta, so the k of
  // each factor only needs to increase.
  static int split(const Ops& o, const uint32_t* G, int dG, uint32_t (*X)[MAXD], const GfTables& tb,
                   uint32_t* out) {
    struct Node {
      uint32_t f[MAXD + 1];
      int d;
      int k;
    };
    Node stack[MAXD + 1];
    int top = 0;
    uint32_t T[MAX_M][MAXD];
    bool have[MAX_M] = {};
    const int m = tb.m;
    int count = 0;

    std::memcpy(stack[0].f, G, sizeof(uint32_t) * (dG + 1));
    stack[0].d = dG;
    stack[0].k = 0;
    top = 1;
    while (top > 0) {
      Node& node = stack[--top];
      const int d = node.d;
      const int k0 = node.k;
      if (d == 1) {
        out[count++] = node.f[0];
        continue;
      }
      if (d == 2) {
        count += quadratic(o, node.f[1], node.f[0], tb, out + count);
        continue;
      }
      // Copy out: pushing may overwrite this slot.
      uint32_t f[MAXD + 1];
      std::memcpy(f, node.f, sizeof(uint32_t) * (d + 1));
      for (int k = k0; k < m; ++k) {
        if (!have[k]) {
          uint64_t acc[MAXD] = {};
          uint32_t beta = tb.antilog[k];
          for (int i = 0; i < m; ++i) {
            for (int h = 0; h < dG; ++h) acc[h] ^= Ops::clmul(beta, X[i][h]);
            beta = o.sqr(beta);
          }
          for (int h = 0; h < dG; ++h) T[k][h] = o.reduce(acc[h]);
          have[k] = true;
        }
        uint32_t r[MAXD];
        std::memcpy(r, T[k], sizeof(uint32_t) * dG);
        const int dr = d < dG ? poly_mod(o, r, dG - 1, f, d) : poly_degree(r, dG - 1);
        if (dr <= 0) continue;  // Tr(beta·x) constant on the roots of f
        uint32_t g[MAXD + 1];
        const int dg = poly_gcd(o, tb.poly, f, d, r, dr, g);
        if (dg == 0 || dg == d) continue;
        Node& a = stack[top++];
        std::memcpy(a.f, g, sizeof(uint32_t) * (dg + 1));
        a.d = dg;
        a.k = k + 1;
        Node& b = stack[top++];
        b.d = poly_div_exact(o, f, d, g, dg, b.f);
        b.f[b.d] = 1;
        b.k = k + 1;
        break;
      }
    }
    return count;
  }

  // Roots of monic M of degree D >= 1.  split_only: return -1 unless M has D
  // distinct roots in the field (x^(2^m) = x mod M).
  static int monic_roots(const Ops& o, const uint32_t* M, int D, const GfTables& tb, uint32_t* out,
                         bool split_only) {
    if (D == 1) {
      out[0] = M[0];
      return 1;
    }
    if (D == 2) {
      // Two distinct roots in the field exactly when a != 0 and Tr(b/a^2) = 0.
      const int c = quadratic(o, M[1], M[0], tb, out);
      return split_only && c != 2 ? -1 : c;
    }
    uint32_t X[MAX_M + 1][MAXD];
    frobenius(o, M, D, tb.m, X);
    uint32_t P[MAXD];
    std::memcpy(P, X[tb.m], sizeof(uint32_t) * D);
    P[1] ^= 1;
    const int dP = poly_degree(P, D - 1);
    if (dP < 0) return split(o, M, D, X, tb, out);
    if (split_only) return -1;
    // The distinct roots of M in the field are those of gcd(M, x^(2^m) - x).
    uint32_t G[MAXD + 1];
    const int dG = poly_gcd(o, tb.poly, M, D, P, dP, G);
    if (dG == 0) return 0;
    if (dG == 1) {
      out[0] = G[0];
      return 1;
    }
    if (dG == 2) return quadratic(o, G[1], G[0], tb, out);
    for (int i = 0; i < tb.m; ++i) {
      uint32_t r[MAXD];
      std::memcpy(r, X[i], sizeof(uint32_t) * D);
      poly_mod(o, r, D - 1, G, dG);
      std::memcpy(X[i], r, sizeof(uint32_t) * dG);
    }
    return split(o, G, dG, X, tb, out);
  }

  // ------------------------------------------------------------ entry points

  static uint32_t mul(uint32_t a, uint32_t b, const GfField& f) { return Ops(f).mul(a, b); }

  static void mul_array(uint32_t* a, const uint32_t* b, int n, const GfField& f) {
    const Ops o(f);
    for (int i = 0; i < n; ++i) a[i] = Ops::vstore(o.vreduce(Ops::vclmul(Ops::vload(a[i]), Ops::vload(b[i]))));
  }

  static int berlekamp_massey(const uint32_t* S, int t, const GfField& f, bool binary, int limit, uint32_t* out) {
    using V = typename Ops::V;
    const Ops o(f);
    const int steps = 2 * t;
    const int cap = std::min(BM_CAP - 1, steps);
    // S reversed, so that the discrepancy is a dot product of C with a
    // contiguous run: S_(i+1-j) = Srev[steps - 1 - i + j].
    V Srev[2 * 32];
    for (int k = 0; k < steps; ++k) Srev[k] = Ops::vload(S[steps - 1 - k]);
    V C[BM_CAP], B[BM_CAP], T[BM_CAP];
    for (int j = 0; j <= cap; ++j) C[j] = B[j] = Ops::vzero();
    C[0] = B[0] = Ops::vload(1);
    int L = 0, LB = 0, s = 1;
    V b = Ops::vload(1);
    for (int i = 0; i < steps; i += binary ? 2 : 1) {
      // d = sum C_j S_(i+1-j), j = 0..L (C_0 is not 1 here: C is scaled)
      const int jmax = std::min(L, i);
      const V d = o.vreduce(Ops::vdot(Ops::vzero(), C, Srev + (steps - 1 - i), jmax + 1));
      if (Ops::vstore(d) == 0) {
        ++s;
      } else {
        // C <- b·C + d·x^s·B  (a multiple of C + (d/b)·x^s·B)
        const int top = std::min(cap, std::max(L, s + LB));
        const bool lengthen = 2 * L <= i;
        if (lengthen) std::copy(C, C + L + 1, T);
        for (int j = 0; j <= top; ++j) {
          V v = Ops::vclmul(b, C[j]);
          if (j >= s && j - s <= LB) v = Ops::vxor(v, Ops::vclmul(d, B[j - s]));
          C[j] = o.vreduce(v);
        }
        if (lengthen) {
          std::copy(T, T + L + 1, B);
          for (int j = L + 1; j <= LB; ++j) B[j] = Ops::vzero();
          LB = L;
          L = i + 1 - L;
          b = d;
          s = 1;
        } else {
          ++s;
        }
      }
      if (binary) ++s;  // the skipped step, whose discrepancy is zero
      if (L > limit) break;
    }
    for (int j = 0; j <= L; ++j) out[j] = Ops::vstore(C[j]);
    return L;
  }

  static void syndromes(const uint8_t* rem, int parity_bytes, int t, const GfTables& tb, uint32_t* S) {
    const Ops o(tb.field);
    constexpr int MAXT = 32;
    uint32_t lo[MAXT][16], hi[MAXT][16], step[MAXT], r[MAXT];
    for (int k = 0; k < t; ++k) {
      const uint64_t j = 2 * k + 1;
      uint32_t pw[8];
      pw[0] = 1;
      const uint32_t a = a_pow(j, tb);
      for (int e = 1; e < 8; ++e) pw[e] = o.mul(pw[e - 1], a);
      lo[k][0] = hi[k][0] = 0;
      for (int v = 1; v < 16; ++v) {
        const int low = __builtin_ctz(v);
        lo[k][v] = lo[k][v & (v - 1)] ^ pw[low];
        hi[k][v] = hi[k][v & (v - 1)] ^ pw[4 + low];
      }
      step[k] = a_pow(8 * j, tb);
      r[k] = 0;
    }
    // Horner over the register bytes, highest powers first, all j at once.
    for (int i = 0; i < parity_bytes; ++i) {
      const uint8_t v = rem[i];
      for (int k = 0; k < t; ++k) r[k] = o.mul(r[k], step[k]) ^ hi[k][v >> 4] ^ lo[k][v & 15];
    }
    // The register holds x^(8·parity_bytes) · c(x) mod g(x) (padding bits
    // zero), so S_j = r_j · alpha^(-j·8·parity_bytes).
    for (int k = 0; k < t; ++k) {
      const uint64_t j = 2 * k + 1;
      S[j - 1] = o.mul(r[k], a_pow_neg(j * 8 * static_cast<uint64_t>(parity_bytes), tb));
    }
    for (int j = 1; j <= t; ++j) S[2 * j - 1] = o.sqr(S[j - 1]);
  }

  static int roots(const uint32_t* lambda, int L, const GfTables& tb, uint32_t* out) {
    const Ops o(tb.field);
    const int D = poly_degree(lambda, std::min(L, MAXD));
    if (D <= 0) return 0;
    uint32_t M[MAXD + 1];
    std::memcpy(M, lambda, sizeof(uint32_t) * (D + 1));
    make_monic(o, M, D, tb.poly);
    return monic_roots(o, M, D, tb, out, false);
  }

  static int split_roots(const uint32_t* M, int L, const GfTables& tb, uint32_t* out) {
    const Ops o(tb.field);
    return monic_roots(o, M, L, tb, out, true);
  }

  static bool clears_syndromes(const uint32_t* S, int t, const uint32_t* X, int count, const GfField& f) {
    const Ops o(f);
    uint32_t p[MAXD], x2[MAXD];
    for (int k = 0; k < count; ++k) {
      p[k] = X[k];
      x2[k] = o.sqr(X[k]);
    }
    for (int j = 1; j < 2 * t; j += 2) {
      uint32_t v = S[j - 1];
      for (int k = 0; k < count; ++k) {
        v ^= p[k];
        p[k] = o.mul(p[k], x2[k]);
      }
      if (v != 0) return false;
    }
    return true;
  }

  static constexpr GfKernels table(const char* name) {
    return GfKernels{name, &mul, &mul_array, &berlekamp_massey, &syndromes, &roots, &split_roots, &clears_syndromes};
  }
};

}  // namespace ozarn::gf_detail
