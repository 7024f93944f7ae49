// Input of the entry fuzzers (fuzz_entry_decode, fuzz_recover):
//
//   byte 0        control bits, read by each target
//   bytes 1..80   an entry header of the current format (its CRC-32 is not
//                 checked, so that every field can be mutated)
//   path          path-length bytes, skipped
//   rest          the blob
//
// In structured inputs the level byte gives the compression level (mod 10)
// and the BCH level ((level / 10) mod 8), a set BCH flag pins the code id,
// and the low bits of the mode field the number of flips (mod 9).
//
// The seeds are entries cut out of archives that the program wrote.
//
// Structured inputs take the rest as a file's data instead: it is encoded
// the way the writer encodes it (entry_encode, bch_encode_blob), and up to
// eight bits, at positions taken from the header's digest field, are
// flipped.  The target then knows the true data and whether the damage
// stays within the code's capability.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "bch/catalogue.h"
#include "bch/encode.h"
#include "format/checksum.h"
#include "format/container.h"
#include "pipeline/entry_encode.h"

namespace ozarn_fuzz {

inline uint64_t le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct EntryInput {
  uint8_t control = 0;
  ozarn::EntryRecord rec;      // fields of the header, path left empty
  const uint8_t* rest = nullptr;
  size_t rest_len = 0;
};

inline bool parse_entry_input(const uint8_t* data, size_t size, EntryInput& in) {
  if (size < 1 + ozarn::ENTRY_HEADER_SIZE) return false;
  in.control = data[0];
  const uint8_t* h = data + 1;
  ozarn::EntryRecord& r = in.rec;
  r.level = h[2];
  r.code_id_low = h[3];
  r.flags = h[4];
  r.code_id_high = h[5];
  r.original_size = le(h + 6, 8);
  r.stored_size = le(h + 14, 8);
  r.payload_size = le(h + 22, 8);
  std::memcpy(r.digest.data(), h + 30, 32);
  r.mode = static_cast<uint32_t>(le(h + 62, 4));
  r.mtime = static_cast<int64_t>(le(h + 66, 8));
  r.crc16 = static_cast<uint16_t>(le(h + 74, 2));
  size_t at = 1 + ozarn::ENTRY_HEADER_SIZE + std::min<size_t>(le(h, 2), size - 1 - ozarn::ENTRY_HEADER_SIZE);
  in.rest = data + at;
  in.rest_len = size - at;
  return true;
}

// A correctly encoded entry with some bits of its blob flipped.
struct BuiltEntry {
  std::vector<uint8_t> data;  // the file's bytes
  ozarn::EntryPayload enc;    // payload, level, code, CRC-16, digest
  std::vector<uint8_t> blob;  // protected (or plain) blob, damaged
  bool within = true;         // every codeword has at most t flipped bits
  int flipped = 0;            // bits flipped in the blob
};

inline int flipped_bits(const BuiltEntry& e) { return e.flipped; }

inline bool build_entry(const EntryInput& in, size_t max_data, BuiltEntry& out) {
  out.data.assign(in.rest, in.rest + std::min(in.rest_len, max_data));
  ozarn::EncodeOptions opt;
  static const int ts[] = {0, 1, 2, 4, 8, 16, 32, 32};
  opt.t = ts[(in.rec.level / 10) % 8];
  if (in.rec.has_bch()) opt.pinned = ozarn::bch_code_by_id(in.rec.code_id());
  if (ozarn::encode_entry_payload(out.data.data(), out.data.size(), in.rec.level % 10, opt, out.enc) != 0) return false;
  const std::vector<uint8_t>& p = out.enc.payload;
  const ozarn::BchCode* code = out.enc.code;
  if (code) {
    out.blob.assign(ozarn::bch_protected_size(p.size(), *code), 0);
    if (ozarn::bch_encode_blob(p.data(), p.size(), *code, out.blob.data()) != out.blob.size()) return false;
  } else {
    out.blob = p;
  }
  if (out.blob.empty()) return true;

  // Flipped bits, distinct, from the digest field.
  const int flips = (in.rec.mode & 0xf) % 9;
  std::set<uint64_t> bits;
  for (int i = 0; i < flips; ++i) bits.insert(le(in.rec.digest.data() + 4 * i, 4) % (out.blob.size() * 8));
  for (uint64_t b : bits) out.blob[b / 8] ^= static_cast<uint8_t>(0x80 >> (b % 8));

  // Codeword geometry, to count the flips per codeword.  The unused low
  // bits of a codeword's last parity byte belong to no codeword: flipping
  // them changes nothing.
  if (!code) {
    out.flipped = static_cast<int>(bits.size());
    out.within = bits.empty();
    return true;
  }
  const uint64_t k = ozarn::bch_data_bytes(*code);
  const int used_in_last = code->parity_bits % 8;
  uint64_t start = 0, left = p.size();
  do {
    const uint64_t len = std::min(k, left);
    const uint64_t end = start + ozarn::bch_codeword_size(len, *code);
    const auto n = std::count_if(bits.begin(), bits.end(), [&](uint64_t b) {
      const bool padding = used_in_last != 0 && b / 8 == end - 1 && static_cast<int>(b % 8) >= used_in_last;
      return b / 8 >= start && b / 8 < end && !padding;
    });
    out.flipped += static_cast<int>(n);
    if (n > code->t) out.within = false;
    start = end;
    left -= len;
  } while (left > 0);
  return true;
}

inline bool digest_of(const std::vector<uint8_t>& data, const uint8_t* digest) {
  uint8_t got[32];
  ozarn::sha256(data.data(), data.size(), got);
  return std::memcmp(got, digest, 32) == 0;
}

}  // namespace ozarn_fuzz
