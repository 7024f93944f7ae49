// The codewords of a BCH-protected blob read one by one, in order, each
// decoded on its own.
#pragma once

#include <cstdint>
#include <vector>

#include "blob/layout.h"

namespace ozarn {

class CodewordCursor {
 public:
  CodewordCursor(ByteSource& src, const BlobLayout& lay);

  // Whether payload bytes are left (an empty payload has none to read).
  bool more() const { return lay_.data_offset(index_) < lay_.payload_size; }
  // The next codeword: false when the source fails.  ok tells whether it
  // decoded; data() then holds the decoded data, else the received data.
  bool next(bool& ok, int& corrected);
  int rewind();

  const uint8_t* word() const { return word_.data(); }  // the received codeword
  const uint8_t* data() const { return data_.data(); }
  size_t len() const { return len_; }                   // its data bytes
  uint64_t offset() const { return lay_.data_offset(index_ - 1); }  // of its data in the payload
  uint64_t index() const { return index_ - 1; }
  const BlobLayout& layout() const { return lay_; }

 private:
  ByteSource& src_;
  const BlobLayout lay_;
  std::vector<uint8_t> word_, data_;
  size_t len_ = 0;
  uint64_t index_ = 0;
};

}  // namespace ozarn
