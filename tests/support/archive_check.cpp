/*
 * Walks an archive image with one running offset, from the first entry at byte 16 to the zero path
 * length that ends it, and returns a message at the first rule broken. Each file's payload is
 * freed of parity, checked by CRC-16, then either kept as the data or queued for a single lzip run
 * after the walk. SHA-256 comes last, because only then does every entry have its data. So a
 * structural fault in a late entry is reported before a wrong digest in an early one.
 */
#include "support/archive_check.h"

#include <cstdio>
#include <cstring>

#include "bch/catalogue.h"  // the generator pool only
#include "support/support.h"

namespace ozarn_test {

namespace {

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The result is cut at 255 characters, so paths are appended to it by the callers instead of being
// formatted here. Both arguments are passed as unsigned long long, hence %llu in the formats.
std::string fmt(const char* f, unsigned long long a = 0, unsigned long long b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Byte offset of each id's generator in the pool: generators are stored
// back to back in id order, ceil((m·t + 1) / 8) bytes each.
size_t generator_offset(uint16_t id) {
  // Example: ids 1 and 2 are (m 7, t 1) and (m 7, t 2), taking 1 and 2 bytes, so id 3 starts at
  // byte 3.
  size_t off = 0;
  for (uint16_t i = 1; i < id; ++i) {
    int m = 0, t = 0;
    ref_code_params(i, m, t);
    off += static_cast<size_t>((m * t + 1 + 7) / 8);
  }
  return off;
}

}  // namespace

uint32_t ref_crc32(const uint8_t* p, size_t n) {
  // Reflected form: bits leave at the low end. Empty input gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

uint16_t ref_crc16(const uint8_t* p, size_t n) {
  // Unlike the CRC-32, this one shifts out at the high end and has no final inversion, so empty
  // input gives 0xFFFF. The directory check in check_archive relies on that value.
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= static_cast<uint16_t>(p[i] << 8);
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
  }
  return c;
}

std::array<uint8_t, 32> ref_sha256(const uint8_t* p, size_t n) {
  static const uint32_t K[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> msg(p, p + n);
  // Padding is a 0x80 byte, zeros up to 56 mod 64, then the bit count in 8 big-endian bytes. 55
  // data bytes still fit one block; 56 need a second.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  uint64_t bits = static_cast<uint64_t>(n) * 8;
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t blk = 0; blk < msg.size(); blk += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(msg[blk + 4 * i]) << 24) | (uint32_t(msg[blk + 4 * i + 1]) << 16) |
             (uint32_t(msg[blk + 4 * i + 2]) << 8) | msg[blk + 4 * i + 3];
    // The 16 message words are stretched to 64, each from words already computed, so the order
    // matters.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the previous state, not put in its place; this chains the
    // blocks.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

bool ref_code_params(uint16_t code_id, int& m, int& t) {
  static const int ts[6] = {1, 2, 4, 8, 16, 32};
  // The id advances only for pairs that pass the size rule, since && skips the increment
  // otherwise. For m = 7 the limit is 127: t = 1 gives 56 and t = 2 gives 112, but t = 4 gives
  // 224, so id 3 is already m = 8, t = 1. Id 0 never matches, and on failure m and t stay as they
  // were.
  uint16_t id = 0;
  for (int mm = 7; mm <= 22; ++mm)
    for (int tt : ts)
      if (8ull * mm * tt <= (1ull << mm) - 1 && ++id == code_id) {
        m = mm;
        t = tt;
        return true;
      }
  return false;
}

// Long division by the generator in a P-bit shift register, one data bit at a time, msb first. An
// unknown id gives an empty vector.
std::vector<uint8_t> ref_parity(uint16_t code_id, const uint8_t* data, size_t len) {
  int m = 0, t = 0;
  if (!ref_code_params(code_id, m, t)) return {};
  const int P = m * t;
  const int words = (P + 63) / 64;
  // Register bit j is the coefficient of x^j; g holds the generator without
  // its leading x^P term.
  const uint8_t* gp = ozarn::bch_generator_pool() + generator_offset(code_id);
  std::vector<uint64_t> g(words, 0), r(words, 0);
  for (int j = 0; j < P; ++j)
    if ((gp[j / 8] >> (j % 8)) & 1) g[j / 64] |= 1ull << (j % 64);
  const int top = P - 1;
  for (size_t i = 0; i < len * 8; ++i) {
    int in = (data[i / 8] >> (7 - i % 8)) & 1;
    // The feedback must be taken before the shift, which pushes the top coefficient out of the
    // register.
    int fb = static_cast<int>((r[top / 64] >> (top % 64)) & 1) ^ in;
    for (int w = words - 1; w > 0; --w) r[w] = (r[w] << 1) | (r[w - 1] >> 63);
    r[0] <<= 1;
    // Drops the bit shifted past x^(P-1). When P is a multiple of 64 it falls off the top word by
    // itself, and the mask would be wrong. For P = 14 the mask is 0x3FFF.
    if (P % 64) r[words - 1] &= (1ull << (P % 64)) - 1;
    if (fb)
      for (int w = 0; w < words; ++w) r[w] ^= g[w];
  }
  // When P is not a multiple of 8, the low bits of the last byte stay zero: P = 14 fills two bytes
  // and leaves two bits clear.
  std::vector<uint8_t> out(static_cast<size_t>((P + 7) / 8), 0);
  for (int j = 0; j < P; ++j) {  // x^(P-1) first, msb first
    int coef = static_cast<int>((r[(P - 1 - j) / 64] >> ((P - 1 - j) % 64)) & 1);
    if (coef) out[j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
  }
  return out;
}

// The input may hold several members back to back; lzip then writes their contents joined, with no
// boundaries. On failure out is left untouched.
bool lzip_decompress(const std::vector<uint8_t>& member, std::vector<uint8_t>& out) {
  TempDir dir;
  std::string path = dir / "member.lz";
  write_file(path, member);
  RunResult r = run_program("lzip", {"-dc", path});
  if (r.status != 0) return false;
  out.assign(r.out.begin(), r.out.end());
  return true;
}

uint64_t read_le(const std::vector<uint8_t>& image, size_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | image[off + static_cast<size_t>(i)];
  return v;
}

// Nothing is verified here, neither CRC nor magic. The walk stops at the end marker, at a header
// that does not fit, or at an entry running past the image, and returns the entries before it.
std::vector<PlacedEntry> placed_entries(const std::vector<uint8_t>& a) {
  std::vector<PlacedEntry> out;
  uint64_t pos = 16;
  while (pos + 80 <= a.size() && le(a.data() + pos, 2) != 0) {
    PlacedEntry p;
    p.header = pos;
    const uint64_t len = le(a.data() + pos, 2);
    p.blob = pos + 80 + len;
    p.end = p.blob + le(a.data() + pos + 14, 8);
    if (p.end > a.size()) break;
    p.path.assign(a.begin() + static_cast<long>(pos + 80), a.begin() + static_cast<long>(p.blob));
    out.push_back(p);
    pos = p.end;
  }
  return out;
}

std::string check_archive(const std::string& path, CheckedArchive& out) {
  // Cleared first, so after a fault out holds only entries from this call, possibly without their
  // data.
  out = CheckedArchive();
  std::vector<uint8_t> a = read_file(path);
  const uint64_t size = a.size();
  // The smallest archive is a 16-byte header and the 2-byte end marker.
  if (size < 18) return fmt("archive of %llu bytes is too short", size);
  if (std::memcmp(a.data(), "OZRN", 4) != 0) return "bad magic";
  if (a[4] != 5) return fmt("version %llu", a[4]);
  out.header_count = static_cast<uint32_t>(le(&a[6], 4));
  const auto empty_digest = ref_sha256(nullptr, 0);
  uint64_t pos = 16;
  std::vector<uint8_t> members;    // every lzip payload, back to back
  std::vector<size_t> compressed;  // their entries
  for (;;) {
    // pos only moves forward after a check that the bytes are there, so it never exceeds size and
    // this unsigned subtraction cannot wrap.
    if (size - pos < 2) return fmt("no end marker at %llu", pos);
    uint64_t path_len = le(&a[pos], 2);
    if (path_len == 0) {
      if (pos + 2 != size) return fmt("end marker at %llu but file is %llu bytes", pos, size);
      break;
    }
    if (size - pos < 80) return fmt("header at %llu truncated", pos);
    const uint8_t* h = &a[pos];
    // Covers the fixed fields only, not the path or the blob.
    if (ref_crc32(h, 76) != le(h + 76, 4)) return fmt("header CRC-32 mismatch at %llu", pos);
    CheckedEntry e;
    e.header_offset = pos;
    e.level = h[2];
    e.flags = h[4];
    // The code id is split: low byte at offset 3, high byte at offset 5, with the flags between
    // them.
    e.code_id = static_cast<uint16_t>(h[3] | (h[5] << 8));
    e.original_size = le(h + 6, 8);
    e.stored_size = le(h + 14, 8);
    e.payload_size = le(h + 22, 8);
    std::memcpy(e.digest.data(), h + 30, 32);
    e.mode = static_cast<uint32_t>(le(h + 62, 4));
    e.mtime = static_cast<int64_t>(le(h + 66, 8));
    e.crc16 = static_cast<uint16_t>(le(h + 74, 2));
    pos += 80;
    if (size - pos < path_len) return fmt("path at %llu truncated", pos);
    e.path.assign(reinterpret_cast<const char*>(&a[pos]), path_len);
    pos += path_len;
    // A zero path length has already ended the loop, so the path has a first and a last character
    // here.
    if (e.path[0] == '/' || e.path == ".." || e.path.rfind("../", 0) == 0 || e.path.find("/../") != std::string::npos)
      return "unsafe path " + e.path;
    if (e.level > 9) return "level above 9 for " + e.path;
    if (e.mode > 0xfff) return "mode with high bits for " + e.path;
    // A directory owns no blob, so pos already stands at the next header once its stored size is
    // known to be zero.
    if (e.flags & 0x02) {
      if (e.path.back() != '/') return "directory without trailing '/': " + e.path;
      if (e.flags != 0x02 || e.code_id != 0 || e.original_size || e.stored_size || e.payload_size ||
          e.crc16 != 0xFFFF || e.digest != empty_digest)
        return "directory fields wrong for " + e.path;
      out.entries.push_back(std::move(e));
      continue;
    }
    if (e.path.back() == '/') return "file entry with trailing '/': " + e.path;
    if (size - pos < e.stored_size) return "blob truncated for " + e.path;
    const uint8_t* blob = &a[pos];
    pos += e.stored_size;
    std::vector<uint8_t> payload;
    if (e.flags & 0x04) {
      int m = 0, t = 0;
      if (e.flags != 0x04 || !ref_code_params(e.code_id, m, t)) return "bad code id for " + e.path;
      // k is the number of whole data bytes in a codeword and p its parity bytes. With m = 7, t =
      // 1, k = 15 and p = 1, so a 40-byte payload takes 3 codewords (15, 15 and 10 data bytes) and
      // 43 stored bytes. An empty payload still has one codeword, of parity alone.
      const uint64_t k = ((1ull << m) - 1 - static_cast<uint64_t>(m * t)) / 8;
      const uint64_t p = static_cast<uint64_t>(m * t + 7) / 8;
      const uint64_t words = e.payload_size == 0 ? 1 : (e.payload_size + k - 1) / k;
      if (e.stored_size != e.payload_size + words * p) return "protected size wrong for " + e.path;
      uint64_t off = 0, left = e.payload_size;
      for (uint64_t w = 0; w < words; ++w) {
        uint64_t c = left < k ? left : k;
        // The last codeword may be short; its parity is computed over the c bytes present, without
        // padding.
        std::vector<uint8_t> par = ref_parity(e.code_id, blob + off, static_cast<size_t>(c));
        if (std::memcmp(par.data(), blob + off + c, static_cast<size_t>(p)) != 0)
          return fmt("parity mismatch in codeword %llu", w) + " of " + e.path;
        payload.insert(payload.end(), blob + off, blob + off + c);
        off += c + p;
        left -= c;
      }
    } else {
      if (e.flags != 0 || e.code_id != 0) return "stray flags or code id for " + e.path;
      if (e.stored_size != e.payload_size) return "stored size differs from payload size for " + e.path;
      payload.assign(blob, blob + e.stored_size);
    }
    // Taken over the payload as stored, without parity but still compressed.
    if (ref_crc16(payload.data(), payload.size()) != e.crc16) return "CRC-16 mismatch for " + e.path;
    if (e.level == 0) {
      if (e.payload_size != e.original_size) return "stored payload size differs for " + e.path;
      e.data = std::move(payload);
    } else {
      if (payload.size() < 4 || std::memcmp(payload.data(), "LZIP", 4) != 0) return "no lzip member in " + e.path;
      if (payload.size() >= e.original_size) return "compressed payload not smaller for " + e.path;
      // Members are decompressed together below, one lzip run for all.
      members.insert(members.end(), payload.begin(), payload.end());
      // The index this entry gets from the push_back below. An index stays valid when the vector
      // reallocates; a pointer would not.
      compressed.push_back(out.entries.size());
    }
    out.entries.push_back(std::move(e));
  }
  // Directories count too.
  if (out.header_count != out.entries.size())
    return fmt("header count %llu but %llu entries", out.header_count, out.entries.size());
  if (!compressed.empty()) {
    std::vector<uint8_t> all;
    if (!lzip_decompress(members, all)) return "lzip rejects a payload";
    size_t at = 0;
    // lzip's joined output is cut up by the original sizes, in archive order: sizes 100 and 50
    // give bytes 0 to 99 and 100 to 149. Sizes that are wrong but still add up are left for the
    // SHA-256 to catch.
    for (size_t i : compressed) {
      CheckedEntry& e = out.entries[i];
      if (all.size() - at < e.original_size) return "decompressed size differs for " + e.path;
      e.data.assign(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + e.original_size));
      at += e.original_size;
    }
    if (at != all.size()) return "decompressed data longer than the entries say";
  }
  // Directories are skipped, as their digest was already compared with that of empty data.
  for (const CheckedEntry& e : out.entries)
    if (!(e.flags & 0x02) && ref_sha256(e.data.data(), e.data.size()) != e.digest) return "SHA-256 mismatch for " + e.path;
  return "";
}

}  // namespace ozarn_test
