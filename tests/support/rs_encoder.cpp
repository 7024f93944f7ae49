/*
 * Builds version-tagged archives with 82-byte entry headers, and Reed–Solomon blobs to put in
 * them, by slow and direct arithmetic. The blob encoder splits data into blocks, and each block is
 * divided by a generator polynomial built from the field helpers. The archive builder copies each
 * plan's blob as given, so encoding it is up to the caller.
 */
#include "support/rs_encoder.h"

namespace ozarn_test {

// Shift and add in GF(256), reduced by 0x11d: 0x80 times 2 becomes 0x100, then 0x1d.
uint8_t ref_gf_mul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(r);
}

uint8_t ref_gf_pow(uint8_t a, unsigned e) {
  uint8_t r = 1;
  while (e--) r = ref_gf_mul(r, a);
  return r;
}

// Tries every candidate; zero has no inverse and gives 0.
uint8_t ref_gf_inv(uint8_t a) {
  for (unsigned b = 1; b < 256; ++b)
    if (ref_gf_mul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
  return 0;
}

// Needs len <= k. A short block is zero-padded only for the division; the padding is not output,
// so 10 bytes with p = 32 give 42.
std::vector<uint8_t> ref_rs_encode_block(const uint8_t* data, size_t len, int p) {
  const size_t k = 255 - static_cast<size_t>(p);
  // g(x) = prod (x + a^i), coefficients from x^p down to x^0 (g[0] = 1).
  std::vector<uint8_t> g{1};
  // For p = 2 the roots are 1 and 2, and g becomes {1, 3, 2}.
  for (int i = 0; i < p; ++i) {
    uint8_t root = ref_gf_pow(2, static_cast<unsigned>(i));
    std::vector<uint8_t> next(g.size() + 1, 0);
    for (size_t j = 0; j < g.size(); ++j) {
      next[j] ^= g[j];                       // · x
      next[j + 1] ^= ref_gf_mul(g[j], root);  // · a^i
    }
    g = next;
  }
  // Word coefficients from x^254 down: data, zero padding, room for parity.
  std::vector<uint8_t> r(255, 0);
  for (size_t i = 0; i < len; ++i) r[i] = data[i];
  // As g[0] is 1, each step clears r[j]. After k steps only the remainder is left, in the last p
  // bytes.
  for (size_t j = 0; j < k; ++j) {
    uint8_t c = r[j];
    if (!c) continue;
    for (size_t i = 0; i <= static_cast<size_t>(p); ++i) r[j + i] ^= ref_gf_mul(c, g[i]);
  }
  std::vector<uint8_t> out(data, data + len);
  out.insert(out.end(), r.begin() + static_cast<long>(k), r.end());
  return out;
}

// The last block may be short, and empty data gives an empty blob.
std::vector<uint8_t> ref_rs_encode_blob(const std::vector<uint8_t>& data, int p) {
  if (p == 0) return data;
  const size_t k = 255 - static_cast<size_t>(p);
  std::vector<uint8_t> out;
  for (size_t off = 0; off < data.size(); off += k) {
    size_t len = data.size() - off < k ? data.size() - off : k;
    auto block = ref_rs_encode_block(data.data() + off, len, p);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

namespace {

uint32_t ref_crc32(const uint8_t* d, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= d[i];
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// Little-endian; v must already reach off + width, as nothing is grown here.
void put(std::vector<uint8_t>& v, size_t off, uint64_t x, int width) {
  for (int i = 0; i < width; ++i) v[off + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

}  // namespace

std::vector<uint8_t> legacy_entry_header(const LegacyEntryPlan& e) {
  std::vector<uint8_t> h(82, 0);
  put(h, 0, e.path.size(), 2);
  h[2] = e.level;
  h[3] = e.rs_level;
  h[4] = e.flags;
  put(h, 6, e.original_size, 8);
  // A plan may state a stored size that differs from its blob's real length.
  put(h, 14, e.stored_size ? *e.stored_size : e.blob.size(), 8);
  put(h, 22, e.payload_size, 8);
  for (int i = 0; i < 32; ++i) h[30 + static_cast<size_t>(i)] = e.digest[static_cast<size_t>(i)];
  put(h, 62, e.mode, 4);
  put(h, 66, static_cast<uint64_t>(e.mtime), 8);
  put(h, 74, e.code_id, 2);
  put(h, 76, e.crc16, 2);
  // Must come last, since it covers the 78 bytes before it, CRC-16 included.
  put(h, 78, ref_crc32(h.data(), 78), 4);
  return h;
}

std::vector<uint8_t> legacy_archive(const std::vector<LegacyEntryPlan>& entries, uint8_t version) {
  std::vector<uint8_t> a(16, 0);
  a[0] = 'E';
  a[1] = 'K';
  a[2] = 'V';
  a[3] = 'T';
  a[4] = version;
  put(a, 6, entries.size(), 4);
  for (const auto& e : entries) {
    auto h = legacy_entry_header(e);
    a.insert(a.end(), h.begin(), h.end());
    a.insert(a.end(), e.path.begin(), e.path.end());
    a.insert(a.end(), e.blob.begin(), e.blob.end());
  }
  // The end marker: a zero path length where another header would start.
  a.push_back(0);
  a.push_back(0);
  return a;
}

}  // namespace ozarn_test
