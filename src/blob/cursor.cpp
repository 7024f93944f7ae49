/*
 * Walks a coded blob front to back, reading each codeword into one reused buffer and decoding it
 * into another; the layout must have a code.
 */
#include "blob/cursor.h"

#include <cstring>

#include "bch/decode.h"

namespace ozarn {

CodewordCursor::CodewordCursor(ByteSource& src, const BlobLayout& lay)
    : src_(src), lay_(lay),
      word_(static_cast<size_t>(std::min(lay.k, std::max<uint64_t>(lay.payload_size, 1)) + lay.p)),
      data_(static_cast<size_t>(std::min(lay.k, std::max<uint64_t>(lay.payload_size, 1)))) {}

bool CodewordCursor::next(bool& ok, int& corrected) {
  len_ = static_cast<size_t>(lay_.data_len(index_));
  // Advanced before the read, since index() and offset() subtract 1 to name this codeword.
  ++index_;
  if (!read_exact(src_, word_.data(), len_ + static_cast<size_t>(lay_.p))) return false;
  corrected = 0;
  ok = bch_decode_codeword(word_.data(), len_ + lay_.p, len_, *lay_.code, data_.data(), &corrected) == 0;
  if (!ok) std::memcpy(data_.data(), word_.data(), len_);
  return true;
}

int CodewordCursor::rewind() {
  index_ = 0;
  return src_.rewind();
}

}  // namespace ozarn
