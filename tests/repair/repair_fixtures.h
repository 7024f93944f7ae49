// Shared helpers of the repair tests: codes by (m, t), encoded codewords
// and payloads with known damage.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "bch/catalogue.h"
#include "bch/encode.h"

namespace repair_test {

inline const ozarn::BchCode& code_mt(int m, int t) {
  for (uint32_t id = 1; id <= 82; ++id) {
    const ozarn::BchCode* c = ozarn::bch_code_by_id(id);
    if (c && c->m == m && c->t == t) return *c;
  }
  throw std::runtime_error("no such code");
}

inline void flip(std::vector<uint8_t>& v, uint64_t bit, uint64_t base_byte = 0) {
  v[base_byte + bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
}

inline uint64_t positions_of(const ozarn::BchCode& code, uint64_t len) { return 8 * len + code.parity_bits; }

// count distinct positions in [lo, hi), drawn with rng.
inline std::vector<uint64_t> distinct_positions(int count, uint64_t lo, uint64_t hi, std::mt19937_64& rng) {
  std::set<uint64_t> s;
  while (static_cast<int>(s.size()) < count) s.insert(lo + rng() % (hi - lo));
  return {s.begin(), s.end()};
}

// A full codeword of len random data bytes.
inline std::vector<uint8_t> random_codeword(const ozarn::BchCode& code, uint64_t len, std::mt19937_64& rng,
                                            std::vector<uint8_t>* data_out = nullptr) {
  std::vector<uint8_t> data(len);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> cw(ozarn::bch_codeword_size(len, code));
  if (ozarn::bch_encode_codeword(data.data(), len, code, cw.data()) != 0) throw std::runtime_error("encode");
  if (data_out) *data_out = data;
  return cw;
}

}  // namespace repair_test
