// The logarithm and power tables of a binary field GF(2^bits) (generator 2)
// and the multiplication and inversion built on them, shared by the
// record's two fields; and whether the processor has AVX2, for their kernels.
#pragma once

#include <cstdint>
#include <memory>

namespace ozarn {

template <class Symbol, unsigned Bits, uint32_t Poly>
struct GfLogTables {
  static constexpr uint32_t SIZE = uint32_t{1} << Bits;
  static constexpr uint32_t ORDER = SIZE - 1;  // of the multiplicative group
  std::unique_ptr<Symbol[]> log{new Symbol[SIZE]};
  std::unique_ptr<Symbol[]> exp{new Symbol[2 * ORDER]};  // twice round: exp[log a + log b] needs no reduction

  GfLogTables() {
    uint32_t v = 1;
    log[0] = 0;
    for (uint32_t i = 0; i < ORDER; ++i) {
      exp[i] = static_cast<Symbol>(v);
      log[v] = static_cast<Symbol>(i);
      v <<= 1;
      if (v & SIZE) v ^= Poly;
    }
    for (uint32_t i = ORDER; i < 2 * ORDER; ++i) exp[i] = exp[i - ORDER];
  }
  Symbol mul(Symbol a, Symbol b) const {
    return a == 0 || b == 0 ? 0 : exp[static_cast<uint32_t>(log[a]) + log[b]];
  }
  Symbol inv(Symbol a) const { return exp[ORDER - log[a]]; }  // a != 0

  static const GfLogTables& get() {
    static const GfLogTables t;
    return t;
  }
};

inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace ozarn
