// Recognising archives and compressed files by their content, and reading
// the sizes their own structures record, without decompressing anything:
//   ozarn  entry headers (original sizes, entry count)
//   zip    end of central directory (zip64 too) and the central directory
//   gzip   the ISIZE trailer (the last member's size modulo 2^32)
//   xz     stream footers and indexes, back to front (concatenated streams)
//   lzip   member trailers, back to front (multimember files)
//   zstd   frame headers and block headers, front to back
//   bzip2  recognised; its size needs decompressing
// Every offset and length read from the file is checked against the file's
// size before it is used; nothing larger than a bounded index is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace ozarn::gauge {

struct Recognition {
  std::string format;               // empty: not a format known here
  std::optional<uint64_t> original; // bytes of the data inside, when the format records them
  std::string note;                 // how the size was obtained when not exact, or why it is missing
  std::optional<uint64_t> entries;  // files held (archivers); nothing for stream formats
  std::string damage;               // empty unless the structures are inconsistent or cut short
};

// f is an open file of size bytes; its position is changed.
Recognition recognise(FILE* f, uint64_t size);

}  // namespace ozarn::gauge
