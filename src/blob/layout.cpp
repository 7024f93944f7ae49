/*
 * Maps payload bytes to their places in the stored blob and reads them back through that mapping.
 * blob_layout_of checks an entry's sizes before it gives a layout, which the payload reader and
 * the checksum then follow. Nothing is decoded here, so damaged bytes come out as stored.
 */
#include "blob/layout.h"

#include "format/checksum.h"

namespace ozarn {

BlobLayout blob_layout(const BchCode* code, uint64_t payload_size) {
  BlobLayout lay;
  lay.code = code;
  lay.payload_size = payload_size;
  if (code) {
    lay.k = bch_data_bytes(*code);
    lay.p = bch_parity_bytes(*code);
  }
  return lay;
}

bool blob_layout_of(bool has_bch, uint16_t code_id, uint64_t payload_size, uint64_t stored_size, BlobLayout& out) {
  const BchCode* code = nullptr;
  if (has_bch) {
    code = bch_code_by_id(code_id);
    // The layout divides by k, so a code without data bytes is refused.
    if (!code || bch_data_bytes(*code) == 0) return false;
    const uint64_t protected_size = bch_protected_size(payload_size, *code);
    if (protected_size == 0 || protected_size != stored_size) return false;
  } else if (stored_size != payload_size) {
    return false;
  }
  out = blob_layout(code, payload_size);
  return true;
}

bool read_exact(ByteSource& src, uint8_t* p, size_t n) {
  while (n > 0) {
    const int64_t got = src.read(p, n);
    // Zero counts as failure too; otherwise a source at its end would loop forever.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool read_exact_at(ByteSource& src, uint64_t offset, uint8_t* p, size_t n) {
  while (n > 0) {
    const int64_t got = src.read_at(offset, p, n);
    if (got <= 0) return false;
    offset += static_cast<uint64_t>(got);
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool read_payload_at(ByteSource& blob, const BlobLayout& lay, uint64_t offset, uint8_t* out, size_t n) {
  if (!lay.code) return read_exact_at(blob, offset, out, n);
  while (n > 0) {
    const uint64_t in_word = offset % lay.k;
    // Stops at the parity: with k = 100, p = 10, ten bytes from offset 95 are five at blob 95,
    // then five at 110.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, lay.k - in_word));
    if (!read_exact_at(blob, lay.blob_offset(offset), out, take)) return false;
    offset += take;
    out += take;
    n -= take;
  }
  return true;
}

uint16_t stored_payload_crc16(const uint8_t* blob, uint64_t stored_size, const BlobLayout& lay) {
  if (!lay.code) return crc16(blob, static_cast<size_t>(std::min(lay.payload_size, stored_size)));
  uint16_t reg = 0xFFFF;
  for (uint64_t i = 0; i < lay.codewords(); ++i) {
    const uint64_t at = lay.codeword_offset(i);
    // A blob cut short still counts: with k = 100, p = 10 and 150 bytes stored, codeword 1 adds at
    // most 40.
    if (at >= stored_size) break;
    reg = crc16_update(reg, blob + at, static_cast<size_t>(std::min(lay.data_len(i), stored_size - at)));
  }
  return reg;
}

}  // namespace ozarn
