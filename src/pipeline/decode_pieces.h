// The standard decoding of a large payload in pieces (lzip members, or
// ranges of stored data) on the workers, passed on in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/catalogue.h"
#include "blob/stream.h"
#include "pipeline/entry_decode.h"

namespace ozarn {

// Payload bytes are read and passed on this many at a time.
inline constexpr size_t STREAM_CHUNK = size_t{1} << 20;
// Payloads above this many bytes are BCH-decoded in ranges of about this
// size on the workers.
inline constexpr uint64_t DECODE_RANGE = uint64_t{4} << 20;

// With workers, a large payload is decoded in pieces on all of them when
// the blob can be read out of order; false when the decoding in order is
// to be used (which then decides), else true with *status.  An entry
// decoded as a job on the pool, beside others, holds no pieces: each such
// entry would hold its own.
bool decoded_at_once(ByteSource& blob, const EntryBlobInfo& info, const BchCode* code, ByteSink& data,
                     int* corrected, uint64_t* data_size, StreamDecodeStatus* status);

}  // namespace ozarn
